#!/usr/bin/env node
// Checks the SBOM of one release file:
//   node check.js SBOM EXECUTABLE ARCH VERSION
//  - valid against the official CycloneDX JSON schema of the format version it names (1.5 or later), in the
//    strict form that allows no property the schema does not name;
//  - about this executable: its name, VERSION and SHA-256 digest;
//  - every library a Debian package of the build machine, named by a well-formed package URL
//    with its architecture, at the version (and source version) dpkg-query reports now;
//  - OpenSSL and the C library among the linked ones, both built for ARCH.
// Prints each fault and exits 1 when there is one. Needs `npm ci` in this folder first.
'use strict';
const {execFileSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const {Spec, Validation} = require('@cyclonedx/cyclonedx-library');
const {PackageURL} = require('packageurl-js');

const [sbomFile, exe, arch, version] = process.argv.slice(2);
if (!version) {
  process.stderr.write('usage: check.js SBOM EXECUTABLE ARCH VERSION\n');
  process.exit(2);
}
const faults = [];
const fault = (message) => faults.push(message);

function installed(pkg) {
  try {
    const out = execFileSync('dpkg-query',
      ['-W', '-f', '${Version}\t${source:Package}\t${source:Version}', pkg], {encoding: 'utf8'});
    const [pkgVersion, source, sourceVersion] = out.split('\t');
    return {pkgVersion, source, sourceVersion};
  } catch {
    return null;
  }
}

const property = (component, name) =>
  ((component.properties || []).find((p) => p.name === name) || {}).value;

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
    for (const file of (property(c, 'tovu:linked') || '').split(' ').filter(Boolean)) {
      linked.set(file, {source, arch: q.arch});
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
}

main().then(() => {
  for (const f of faults) process.stderr.write(`sbom check: ${sbomFile}: ${f}\n`);
  process.exit(faults.length > 0 ? 1 : 0);
}, (e) => {
  process.stderr.write(`sbom check: ${sbomFile}: ${e.stack || e}\n`);
  process.exit(1);
});
