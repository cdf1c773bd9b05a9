// Second opinion from @xmcl/core on the launcher's rule verdicts and Maven
// paths, over the same fixture files. The launcher's side comes from the
// launch-dump tool (LAUNCH_DUMP); fixtures from TESTDATA_DIR.
//
// Only rules where both implementations follow the same documented
// behaviour are compared. @xmcl/core differs on purpose in three places:
// it never applies an os rule without a name, it matches os.version as a
// pattern (we do not read it), and it ignores versionRange and compares any
// arch with the machine's (we only refuse "x86" and treat an upper-bound-only
// versionRange as an older system).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { LibraryInfo, Version } from '@xmcl/core';

const dump = process.env.LAUNCH_DUMP;
const testdata = process.env.TESTDATA_DIR;
if (!dump || !testdata) throw new Error('LAUNCH_DUMP and TESTDATA_DIR must be set');

const fixture = (name) => path.join(testdata, 'launch', name);
const hosts = ['windows', 'linux'];

function launcher(mode, host, file) {
  return JSON.parse(execFileSync(dump, [mode, host, file], { encoding: 'utf8' }));
}

// The machine as @xmcl/core sees it: 64-bit, the host's name.
const platformOf = (host) => ({ name: host, version: '10.0.22631', arch: 'x64' });

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function ruleInCommonSubset(rule) {
  const os = rule.os;
  if (os === undefined || os === null) return true;
  if (typeof os.name !== 'string') return false;
  if ('version' in os) return false;
  const range = os.versionRange;
  if (isPlainObject(range) && 'max' in range && !('min' in range)) return false;
  if (os.arch !== undefined && os.arch !== null && os.arch !== 'x86' && os.arch !== 'x64') return false;
  return true;
}

const comparable = (rules) => (rules ?? []).every(ruleInCommonSubset);

function xmclAllows(rules, host, features) {
  return Version.checkAllowed(rules ?? [], platformOf(host), features);
}

test('rule lists get the same verdicts', () => {
  const cases = JSON.parse(readFileSync(fixture('rule_cases.json'), 'utf8'));
  for (const host of hosts) {
    const ours = launcher('rules', host, fixture('rule_cases.json'));
    assert.equal(ours.verdicts.length, cases.length);
    let compared = 0;
    cases.forEach((rules, i) => {
      if (!comparable(rules)) return;
      compared++;
      assert.equal(ours.verdicts[i], xmclAllows(rules, host, ours.features),
        `${host}: rule list ${i}: ${JSON.stringify(rules)}`);
    });
    // The filter must leave most of the table to compare.
    assert.ok(compared >= cases.length - 5, `${host}: only ${compared} of ${cases.length} compared`);
  }
});

const documents = [
  ['version', 'version_1.21.1.json'],
  ['neoforge', 'neoforge_profile_21.1.77.json'],
  ['fabric', 'fabric_profile_1.21.1.json'],
];

for (const [mode, file] of documents) {
  test(`${file}: library verdicts and Maven paths agree`, () => {
    const doc = JSON.parse(readFileSync(fixture(file), 'utf8'));
    for (const host of hosts) {
      const ours = launcher(mode, host, fixture(file));
      assert.equal(ours.libraries.length, doc.libraries.length);
      doc.libraries.forEach((lib, i) => {
        const mine = ours.libraries[i];
        assert.equal(mine.name, lib.name);
        if (comparable(lib.rules)) {
          assert.equal(mine.allowed, xmclAllows(lib.rules, host, ours.features), `${host}: ${lib.name}`);
        }
        assert.ok(mine.mavenPath !== null, `${lib.name} has a Maven path`);
        assert.equal(mine.mavenPath, LibraryInfo.resolve(lib.name).path, lib.name);
        // Where the metadata names the file, all three agree.
        if (lib.downloads?.artifact?.path) assert.equal(mine.mavenPath, lib.downloads.artifact.path);
      });
    }
  });

  test(`${file}: ruled argument verdicts agree`, () => {
    const doc = JSON.parse(readFileSync(fixture(file), 'utf8'));
    for (const host of hosts) {
      const ours = launcher(mode, host, fixture(file));
      for (const side of ['game', 'jvm']) {
        const elements = doc.arguments?.[side] ?? [];
        assert.equal((ours[side] ?? []).length, elements.length);
        elements.forEach((element, i) => {
          if (typeof element === 'string') {
            assert.equal(ours[side][i], null);
          } else if (comparable(element.rules)) {
            assert.equal(ours[side][i], xmclAllows(element.rules, host, ours.features),
              `${host} ${side}[${i}]: ${JSON.stringify(element.rules)}`);
          }
        });
      }
    }
  });
}
