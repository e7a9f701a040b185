#!/usr/bin/env node
// Writes the CycloneDX SBOM of one release file to standard output:
//   node write.js BUILD-DIR EXECUTABLE ARCH VERSION RELEASE-FILE
// The libraries come from the build itself, never from a list kept by hand: every archive the
// linker took code from (the link map BUILD-DIR/tovu-status.map) and every system header that
// the objects it linked were compiled from (Ninja's record of their dependencies, for header-only
// code such as Boost), each traced to the Debian package that installed it (dpkg -S) and to that
// package's source package and version as the build machine has them now (dpkg-query), with the
// source packages it was built using (Built-Using). Needs only Node.js and Ninja; the
// output depends on nothing but its inputs and SOURCE_DATE_EPOCH, so that it is reproducible.
'use strict';
const {execFileSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const FORMAT_VERSION = '1.6';
const PROGRAM = 'tovu-status';

function fail(message) {
  process.stderr.write(`sbom: ${message}\n`);
  process.exit(1);
}

function run(file, args, options = {}) {
  return execFileSync(file, args, {encoding: 'utf8', maxBuffer: 256 << 20, ...options});
}

// System files only: the project's own sources, objects and archives are the program itself.
const sourceDir = path.resolve(__dirname, '..', '..');
function isSystemFile(file) {
  return path.isAbsolute(file) && !file.startsWith(buildDir + path.sep) &&
    !file.startsWith(sourceDir + path.sep);
}

// What the linker put into the program, from its map: the system archives it included members
// of and the system start files it loaded, and the project's own objects (loaded by name, or
// members of the project's archives, as "archive(member)").
function linkMap(mapFile) {
  const lines = fs.readFileSync(mapFile, 'utf8').split('\n');
  const system = new Set();
  const own = new Set();
  let inArchives = false;
  for (const line of lines) {
    if (line.startsWith('Archive member included')) {
      inArchives = true;
      continue;
    }
    if (line.startsWith('Discarded input sections') || line.startsWith('Memory Configuration')) {
      inArchives = false;
    }
    const member = inArchives && /^(\S+\.a)\(([^)]+)\)/.exec(line);
    if (member && path.isAbsolute(member[1])) system.add(path.normalize(member[1]));
    else if (member) own.add(`${member[1]}(${member[2]})`);
    const load = /^LOAD (\S+\.o)$/.exec(line);
    if (load && path.isAbsolute(load[1])) system.add(path.normalize(load[1]));
    else if (load) own.add(load[1]);
  }
  if (system.size === 0) fail(`${mapFile} names no archive: not a link map of a static link?`);
  return {system: [...system].filter(isSystemFile), own: [...own]};
}

// The build's objects that went into the program: an archive's member is found among the inputs
// Ninja gives that archive, by its file name.
function ownObjects(own) {
  const objects = new Set();
  const inputs = new Map();
  for (const entry of own) {
    const m = /^(.+\.a)\((.+)\)$/.exec(entry);
    if (!m) {
      objects.add(entry);
      continue;
    }
    const [, archive, member] = m;
    if (!inputs.has(archive)) {
      const query = run('ninja', ['-C', buildDir, '-t', 'query', archive]);
      inputs.set(archive, query.split('\n').map((l) => l.trim()).filter((l) => l.endsWith('.o')));
    }
    const found = inputs.get(archive).filter((o) => path.basename(o) === member);
    if (found.length === 0) fail(`Ninja names no input of ${archive} called ${member}`);
    found.forEach((o) => objects.add(o));
  }
  return [...objects];
}

// The system headers that those objects were compiled from (Ninja's record of dependencies): the
// header-only code in the program, such as Boost, and nothing that only a test or a tool read.
function headerFiles(objects) {
  const deps = run('ninja', ['-C', buildDir, '-t', 'deps', ...objects]);
  const files = new Set();
  let entries = 0;
  for (const line of deps.split('\n')) {
    if (/^\S.*: #deps \d+/.test(line)) entries++;
    const m = /^ {4}(\S.*)$/.exec(line);
    if (m && path.isAbsolute(m[1])) files.add(path.normalize(m[1]));
  }
  if (entries !== objects.length) {
    fail(`Ninja recorded the headers of ${entries} of the ${objects.length} objects linked ` +
      `(built with Ninja?)`);
  }
  return [...files].filter(isSystemFile);
}

// Maps each file to the binary package that installed it ("name:arch" or "name"). Where packages
// of several architectures share a file (multiarch headers), the target's is taken.
function owners(files) {
  const result = new Map();
  // dpkg -S exits 1 when any path is unknown; those are reported below, not lost.
  let out;
  try {
    out = run('dpkg', ['-S', ...files], {stdio: ['ignore', 'pipe', 'ignore']});
  } catch (e) {
    out = e.stdout || '';
  }
  for (const line of out.split('\n')) {
    const at = line.indexOf(': /');
    if (at < 0) continue;
    const file = line.slice(at + 2);
    const candidates = line.slice(0, at).split(', ');
    const pick = candidates.find((c) => c.endsWith(`:${arch}`)) ||
      candidates.find((c) => !c.includes(':')) || candidates[0];
    result.set(file, pick);
  }
  for (const file of files) {
    if (!result.has(file)) {
      // Found through a symbolic link (merged /usr): ask for the file it points to.
      const real = fs.realpathSync(file);
      if (real !== file && result.has(real)) result.set(file, result.get(real));
      else if (real !== file) owners([real]).forEach((p) => result.set(file, p));
    }
    if (!result.has(file)) fail(`no Debian package holds ${file}`);
  }
  return result;
}

function distro() {
  const release = fs.readFileSync('/etc/os-release', 'utf8');
  const field = (name) => (new RegExp(`^${name}="?([^"\\n]*)"?$`, 'm').exec(release) || [])[1];
  const id = field('ID');
  const version = field('VERSION_ID');
  if (id !== 'debian' || !version) fail('the build machine is not a Debian release');
  return `${id}-${version}`;
}

// The package URL in packageurl-js's canonical form: qualifiers sorted; "+" escaped in the name
// and the qualifiers but kept in the version, like ":"; "~" escaped in the qualifiers only.
function purl(name, version, qualifiers) {
  const enc = encodeURIComponent;
  const v = enc(version).replace(/%2B/g, '+').replace(/%3A/g, ':');
  const q = Object.keys(qualifiers).sort()
    .map((k) => `${k}=${enc(qualifiers[k]).replace(/~/g, '%7E')}`).join('&');
  return `pkg:deb/debian/${enc(name)}@${v}?${q}`;
}

// A name-based UUID (version 5): the same release file and executable, the same serial number.
function uuid5(name) {
  const namespace = Buffer.from('6ba7b8119dad11d180b400c04fd430c8', 'hex');
  const h = crypto.createHash('sha1').update(namespace).update(name).digest();
  h[6] = (h[6] & 0x0f) | 0x50;
  h[8] = (h[8] & 0x3f) | 0x80;
  const x = h.subarray(0, 16).toString('hex');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

const [buildDirArg, exe, arch, version, releaseFile] = process.argv.slice(2);
if (!releaseFile) fail('usage: write.js BUILD-DIR EXECUTABLE ARCH VERSION RELEASE-FILE');
const buildDir = path.resolve(buildDirArg);
const epoch = Number(process.env.SOURCE_DATE_EPOCH);
if (!Number.isInteger(epoch)) fail('SOURCE_DATE_EPOCH is not set');

// How each file reached the program: linked (archives, start files) or compiled in (headers).
const map = linkMap(path.join(buildDir, `${PROGRAM}.map`));
const linked = map.system;
const headers = headerFiles(ownObjects(map.own));
const owner = owners([...linked, ...headers]);
const packages = new Map();
const use = (file, how) => {
  const pkg = owner.get(file);
  if (!packages.has(pkg)) packages.set(pkg, {linked: new Set(), headers: false});
  if (how === 'linked') packages.get(pkg).linked.add(path.basename(file));
  else packages.get(pkg).headers = true;
};
linked.forEach((f) => use(f, 'linked'));
headers.forEach((f) => use(f, 'headers'));

const fields = ['binary:Package', 'Package', 'Architecture', 'Version', 'source:Package',
  'source:Version', 'Built-Using'];
const format = fields.map((f) => `\${${f}}`).join('\t') + '\n';
const installed = new Map();
for (const line of run('dpkg-query', ['-W', '-f', format, ...packages.keys()]).split('\n')) {
  if (!line) continue;
  const [binary, name, pkgArch, pkgVersion, source, sourceVersion, builtUsing] = line.split('\t');
  installed.set(binary, {name, pkgArch, pkgVersion, source, sourceVersion, builtUsing});
  installed.set(name, installed.get(binary));
}

const distroName = distro();
const components = [...packages].map(([pkg, use]) => {
  const p = installed.get(pkg);
  if (!p) fail(`dpkg-query knows no package ${pkg}`);
  const upstream = p.sourceVersion === p.pkgVersion ? p.source : `${p.source}@${p.sourceVersion}`;
  const ref = purl(p.name, p.pkgVersion, {arch: p.pkgArch, distro: distroName, upstream});
  const properties = [
    {name: 'tovu:debian:source', value: p.source},
    {name: 'tovu:debian:source-version', value: p.sourceVersion},
  ];
  if (use.linked.size > 0) {
    properties.push({name: 'tovu:linked', value: [...use.linked].sort().join(' ')});
  }
  if (use.headers) properties.push({name: 'tovu:compiled-from-headers', value: 'true'});
  // A package built from another source package's code says so in Built-Using: the cross
  // toolchain's libstdc++ and libgcc are gcc-12's, at the version the cross build took. Named as
  // source packages, so that a scanner that knows gcc-12's advisories finds them.
  const builtUsing = p.builtUsing ? p.builtUsing.split(',').map((entry) => {
    const m = /^\s*(\S+)\s+\(=\s*([^)\s]+)\s*\)\s*$/.exec(entry);
    if (!m) fail(`${p.name}: cannot read Built-Using "${p.builtUsing}"`);
    return {name: m[1], version: m[2]};
  }) : [];
  if (builtUsing.length > 0) {
    properties.push({name: 'tovu:debian:built-using', value: p.builtUsing});
  }
  const pedigree = builtUsing.length === 0 ? {} : {
    pedigree: {
      ancestors: builtUsing.map((b) => ({
        type: 'library',
        supplier: {name: 'Debian'},
        name: b.name,
        version: b.version,
        description: `Debian source package ${b.name} ${b.version}, whose code ${p.name} holds`,
        purl: purl(b.name, b.version, {arch: 'source', distro: distroName}),
      })),
    },
  };
  return {
    type: 'library',
    'bom-ref': ref,
    supplier: {name: 'Debian'},
    name: p.name,
    version: p.pkgVersion,
    description: `Debian package ${p.name} (${p.pkgArch}), built from source package ${p.source} ` +
      `${p.sourceVersion}`,
    purl: ref,
    ...pedigree,
    properties,
  };
}).sort((a, b) => (a['bom-ref'] < b['bom-ref'] ? -1 : 1));

const digest = crypto.createHash('sha256').update(fs.readFileSync(exe)).digest('hex');
const programRef = `${PROGRAM}@${version}?arch=${arch}`;
const bom = {
  $schema: `http://cyclonedx.org/schema/bom-${FORMAT_VERSION}.schema.json`,
  bomFormat: 'CycloneDX',
  specVersion: FORMAT_VERSION,
  serialNumber: `urn:uuid:${uuid5(`${releaseFile}\n${digest}`)}`,
  version: 1,
  metadata: {
    timestamp: new Date(epoch * 1000).toISOString().replace(/\.000Z$/, 'Z'),
    component: {
      type: 'application',
      'bom-ref': programRef,
      name: PROGRAM,
      version,
      description: `The static executable /usr/bin/${PROGRAM} (${arch}); every library below is ` +
        'inside it',
      hashes: [{alg: 'SHA-256', content: digest}],
      properties: [
        {name: 'tovu:release-file', value: releaseFile},
        {name: 'tovu:architecture', value: arch},
        {name: 'tovu:built-on', value: distroName},
      ],
    },
  },
  components,
  dependencies: [
    {ref: programRef, dependsOn: components.map((c) => c['bom-ref'])},
    ...components.map((c) => ({ref: c['bom-ref'], dependsOn: []})),
  ],
};
process.stdout.write(JSON.stringify(bom, null, 2) + '\n');
