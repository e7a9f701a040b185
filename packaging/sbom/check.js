#!/usr/bin/env node
// Checks the SBOM of one release file:
//   node check.js SBOM EXECUTABLE ARCH VERSION LINK-MAP
//  - valid against the official CycloneDX JSON schema of the format version it names (1.5 or later), in the
//    strict form that allows no property the schema does not name;
//  - about this executable: its name, VERSION and SHA-256 digest;
//  - every library a Debian package of the build machine, named by a well-formed package URL
//    with its architecture, at the version (and source version) dpkg-query reports now;
//  - each component's Built-Using source packages (dpkg-query's, now) named as its ancestors;
//  - every bom-ref unique, every dependency's ref and dependsOn naming a component, the program
//    depending on every component;
//  - the linked files exactly those of the system that the executable's LINK-MAP names;
//  - OpenSSL and the C library among the linked ones, both built for ARCH, libstdc++ and libgcc
//    from gcc-12's code (directly or built using it), and Boost's headers.
// Prints each fault and exits 1 when there is one. Needs `npm ci` in this folder first.
'use strict';
const {execFileSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const {Spec, Validation} = require('@cyclonedx/cyclonedx-library');
const {PackageURL} = require('packageurl-js');

const [sbomFile, exe, arch, version, mapFile] = process.argv.slice(2);
if (!mapFile) {
  process.stderr.write('usage: check.js SBOM EXECUTABLE ARCH VERSION LINK-MAP\n');
  process.exit(2);
}
const faults = [];
const fault = (message) => faults.push(message);

function installed(pkg) {
  try {
    const out = execFileSync('dpkg-query',
      ['-W', '-f', '${Version}\t${source:Package}\t${source:Version}\t${Built-Using}', pkg],
      {encoding: 'utf8'});
    const [pkgVersion, source, sourceVersion, builtUsing] = out.split('\t');
    return {pkgVersion, source, sourceVersion, builtUsing};
  } catch {
    return null;
  }
}

const property = (component, name) =>
  ((component.properties || []).find((p) => p.name === name) || {}).value;

// The files of the system in the link map (the linker's own record, read apart from the writer):
// archives it took a member of, start files it loaded; by file name, as the SBOM lists them.
function linkedInMap() {
  const files = new Set();
  let inArchives = false;
  for (const line of fs.readFileSync(mapFile, 'utf8').split('\n')) {
    if (line.startsWith('Archive member included')) inArchives = true;
    else if (/^(Discarded input sections|Memory Configuration)/.test(line)) inArchives = false;
    const m = (inArchives && /^(\/\S+\.a)\(/.exec(line)) || /^LOAD (\/\S+\.o)$/.exec(line);
    if (m) files.add(m[1].split('/').pop());
  }
  return files;
}

// Every bom-ref once; every dependency about a component and on components; the program on all.
function checkReferences(bom, program) {
  const refs = new Set();
  const add = (c) => {
    if (!c || c['bom-ref'] === undefined) return;
    if (refs.has(c['bom-ref'])) fault(`two components have the bom-ref ${c['bom-ref']}`);
    refs.add(c['bom-ref']);
  };
  const walk = (c) => {
    add(c);
    (c.components || []).forEach(walk);
    for (const kind of ['ancestors', 'descendants', 'variants']) {
      ((c.pedigree || {})[kind] || []).forEach(walk);
    }
  };
  if (program) walk(program);
  (bom.components || []).forEach(walk);
  const described = new Set();
  for (const d of bom.dependencies || []) {
    if (!refs.has(d.ref)) fault(`a dependency is about ${d.ref}, which names no component`);
    if (described.has(d.ref)) fault(`the dependencies of ${d.ref} are given twice`);
    described.add(d.ref);
    for (const on of d.dependsOn || []) {
      if (!refs.has(on)) fault(`${d.ref} depends on ${on}, which names no component`);
    }
  }
  const top = program && (bom.dependencies || []).find((d) => d.ref === program['bom-ref']);
  const on = new Set((top && top.dependsOn) || []);
  for (const c of bom.components || []) {
    if (!on.has(c['bom-ref'])) fault(`the program does not depend on ${c['bom-ref']}`);
  }
}

// Built-Using as dpkg-query gives it, "src (= version), ...", as {name, version} pairs.
function builtUsing(field) {
  return (field || '').split(',').filter((e) => e.trim()).map((e) => {
    const m = /^\s*(\S+)\s+\(=\s*([^)\s]+)\s*\)\s*$/.exec(e);
    return m ? {name: m[1], version: m[2]} : {name: e.trim(), version: ''};
  });
}

async function main() {
  const text = fs.readFileSync(sbomFile, 'utf8');
  let bom;
  try {
    bom = JSON.parse(text);
  } catch (e) {
    fault(`not JSON: ${e.message}`);
    return;
  }
  const schemas = {'1.5': Spec.Version.v1dot5, '1.6': Spec.Version.v1dot6};
  const schemaVersion = schemas[bom.specVersion];
  if (!schemaVersion) {
    fault(`specVersion ${JSON.stringify(bom.specVersion)}, expected 1.5 or later`);
    return;
  }
  const errors = await new Validation.JsonStrictValidator(schemaVersion).validate(text);
  if (errors !== null) {
    for (const e of [].concat(errors)) {
      fault(`schema: ${e.instancePath || '/'} ${e.message}${e.params ? ' ' +
        JSON.stringify(e.params) : ''}`);
    }
    return;
  }

  const program = bom.metadata && bom.metadata.component;
  if (!program || program.name !== 'tovu-status' || program.version !== version) {
    fault(`the subject is not tovu-status ${version}: ${JSON.stringify(program && [program.name,
      program.version])}`);
  } else {
    const digest = crypto.createHash('sha256').update(fs.readFileSync(exe)).digest('hex');
    const listed = (program.hashes || []).find((h) => h.alg === 'SHA-256');
    if (!listed || listed.content !== digest) {
      fault(`the SHA-256 digest is not that of ${exe} (${digest})`);
    }
  }

  const linked = new Map();
  const headerSources = new Set();
  for (const c of bom.components || []) {
    let purl;
    try {
      purl = PackageURL.fromString(c.purl);
    } catch (e) {
      fault(`${c.name}: package URL ${c.purl}: ${e.message}`);
      continue;
    }
    if (purl.toString() !== c.purl) fault(`${c.name}: ${c.purl} is not canonical: ${purl}`);
    const q = purl.qualifiers || {};
    if (purl.type !== 'deb' || purl.namespace !== 'debian' || !q.arch) {
      fault(`${c.purl}: not a Debian package URL with an architecture`);
      continue;
    }
    if (purl.name !== c.name || purl.version !== c.version) {
      fault(`${c.purl}: names ${purl.name} ${purl.version}, the component ${c.name} ${c.version}`);
    }
    const now = installed(q.arch === 'all' ? purl.name : `${purl.name}:${q.arch}`);
    if (!now) {
      fault(`${c.purl}: no package ${purl.name} (${q.arch}) is installed`);
      continue;
    }
    const source = property(c, 'tovu:debian:source');
    const sourceVersion = property(c, 'tovu:debian:source-version');
    if (now.pkgVersion !== purl.version || now.source !== source ||
        now.sourceVersion !== sourceVersion) {
      fault(`${c.purl}: lists ${purl.version} from ${source} ${sourceVersion}; dpkg-query ` +
        `reports ${now.pkgVersion} from ${now.source} ${now.sourceVersion}`);
    }
    const want = builtUsing(now.builtUsing);
    if ((property(c, 'tovu:debian:built-using') || '') !== now.builtUsing) {
      fault(`${c.purl}: lists Built-Using "${property(c, 'tovu:debian:built-using') || ''}"; ` +
        `dpkg-query reports "${now.builtUsing}"`);
    }
    const ancestors = ((c.pedigree || {}).ancestors || []);
    const named = ancestors.map((a) => `${a.name} ${a.version}`).sort().join(', ');
    if (named !== want.map((b) => `${b.name} ${b.version}`).sort().join(', ')) {
      fault(`${c.purl}: names as its sources "${named}", built using ` +
        `"${now.builtUsing}"`);
    }
    for (const a of ancestors) {
      const expected = new PackageURL('deb', 'debian', a.name, a.version,
        {arch: 'source', distro: q.distro}).toString();
      if (a.purl !== expected) {
        fault(`${c.purl}: its source ${a.name} is ${a.purl}, not ${expected}`);
      }
    }
    const sources = [source, ...ancestors.map((a) => a.name)];
    for (const file of (property(c, 'tovu:linked') || '').split(' ').filter(Boolean)) {
      if (linked.has(file)) fault(`${file} is listed as linked twice`);
      linked.set(file, {source, sources, arch: q.arch});
    }
    if (property(c, 'tovu:compiled-from-headers') === 'true') headerSources.add(source);
  }

  checkReferences(bom, program);
  const inMap = linkedInMap();
  if (inMap.size === 0) fault(`${mapFile} names no system archive: not a link map?`);
  for (const file of inMap) {
    if (!linked.has(file)) {
      fault(`${file} is in the link map, but no component lists it as linked`);
    }
  }
  for (const file of linked.keys()) {
    if (!inMap.has(file)) {
      fault(`a component lists ${file} as linked, but the link map has no ${file}`);
    }
  }
  const wanted = {
    'libssl.a': 'openssl', 'libcrypto.a': 'openssl', 'libc.a': 'glibc', 'libseccomp.a': 'libseccomp',
  };
  for (const [file, source] of Object.entries(wanted)) {
    const got = linked.get(file);
    if (!got) fault(`no component lists ${file} as linked`);
    else if (got.source !== source || got.arch !== arch) {
      fault(`${file} comes from ${got.source} (${got.arch}), expected ${source} (${arch})`);
    }
  }
  // The cross toolchain's packages are of every architecture and built from gcc-12-cross, which
  // holds gcc-12's code: either way, gcc-12 has to be named.
  for (const file of ['libstdc++.a', 'libgcc.a']) {
    const got = linked.get(file);
    if (!got) fault(`no component lists ${file} as linked`);
    else if (!got.sources.includes('gcc-12')) {
      fault(`${file} comes from ${got.sources.join(' built using ')}, which names no gcc-12`);
    } else if (got.arch !== arch && got.arch !== 'all') {
      fault(`${file} is built for ${got.arch}, expected ${arch}`);
    }
  }
  if (![...headerSources].some((s) => /^boost1\.\d+$/.test(s))) {
    fault('no component lists the Boost headers the program is compiled from');
  }
}

main().then(() => {
  for (const f of faults) process.stderr.write(`sbom check: ${sbomFile}: ${f}\n`);
  process.exit(faults.length > 0 ? 1 : 0);
}, (e) => {
  process.stderr.write(`sbom check: ${sbomFile}: ${e.stack || e}\n`);
  process.exit(1);
});
