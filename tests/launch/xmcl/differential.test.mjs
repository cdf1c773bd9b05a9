// Second opinion from @xmcl/core on the launcher's rule verdicts and Maven
// paths, over the same fixture files. The launcher's side comes from the
// launch-dump tool (LAUNCH_DUMP); fixtures from TESTDATA_DIR. The whole
// argument lists in the golden files (which the C++ tests compare with the
// launcher's output) are rebuilt here from the fixtures, with @xmcl/core's
// verdicts and paths and the placeholder table written out by hand.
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
import { createHash } from 'node:crypto';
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

// The whole list, as the golden test builds it: heap and runtime arguments,
// the version's and the loader's JVM arguments, the main class, the version's
// and the loader's game arguments, for the player Steve on local port 54321.
// Paths as each build joins them: "/" on Linux; "\" below a drive on
// Windows, where a Maven path from the metadata is appended as written.
const layouts = {
  posix: { root: '/data/quarvelin', sep: '/' },
  windows: { root: 'C:\\data\\quarvelin', sep: '\\' },
};
const FEATURES = ['is_quick_play_multiplayer', 'has_quick_plays_support'];

function offlineUuid(name) {
  const b = createHash('md5').update(`OfflinePlayer:${name}`).digest();
  b[6] = (b[6] & 0x0f) | 0x30;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = b.toString('hex');
  return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join('-');
}

// Libraries that apply, each file once, in document order.
function planned(libraries, host, LIBRARIES, sep) {
  const seen = new Set();
  const out = [];
  for (const lib of libraries) {
    if (!xmclAllows(lib.rules, host, FEATURES) || !lib.downloads?.artifact) continue;
    const file = LibraryInfo.resolve(lib.name).path;
    if (seen.has(file)) continue;
    seen.add(file);
    out.push(`${LIBRARIES}${sep}${file}`);
  }
  return out;
}

// group:artifact, or group:artifact:classifier: what a loader's library replaces.
function libraryKey(name) {
  const parts = name.split(':');
  return parts.length >= 4 ? `${parts[0]}:${parts[1]}:${parts[3]}` : `${parts[0]}:${parts[1] ?? ''}`;
}

function expectedArgs(loader, host, layout) {
  const { root: ROOT, sep } = layout;
  const join = (...parts) => parts.join(sep);
  const LIBRARIES = join(ROOT, 'minecraft', 'libraries');
  const version = JSON.parse(readFileSync(fixture('version_1.21.1.json'), 'utf8'));
  let profile = null;
  let loaderClasspath = [];
  let base = version.libraries;
  if (loader === 'neoforge') {
    profile = JSON.parse(readFileSync(fixture('neoforge_profile_21.1.77.json'), 'utf8'));
    const keys = new Set(profile.libraries.map((l) => libraryKey(l.name)));
    base = base.filter((l) => !keys.has(libraryKey(l.name)));
    loaderClasspath = planned(profile.libraries, host, LIBRARIES, sep);
  } else if (loader === 'fabric') {
    profile = JSON.parse(readFileSync(fixture('fabric_profile_1.21.1.json'), 'utf8'));
    loaderClasspath = profile.libraries.map((l) => `${LIBRARIES}${sep}${LibraryInfo.resolve(l.name).path}`);
  }
  const classpath = [...loaderClasspath, ...planned(base, host, LIBRARIES, sep)];
  if (loader !== 'neoforge') classpath.push(join(ROOT, 'minecraft', 'versions', '1.21.1', '1.21.1.jar'));

  const separator = host === 'windows' ? ';' : ':';
  const values = {
    auth_player_name: 'Steve',
    auth_uuid: offlineUuid('Steve'),
    auth_access_token: '0',
    auth_xuid: '0',
    clientid: '',
    user_type: 'legacy',
    version_name: loader === 'neoforge' ? profile.id : version.id,
    library_directory: LIBRARIES,
    classpath_separator: separator,
    version_type: 'release',
    game_directory: ROOT,
    assets_root: join(ROOT, 'minecraft', 'assets'),
    assets_index_name: version.assetIndex.id,
    natives_directory: join(ROOT, 'minecraft', 'versions', '1.21.1', 'natives'),
    launcher_name: 'Quarvelin',
    launcher_version: '0.3.12',
    classpath: classpath.join(separator),
    quickPlayPath: join(ROOT, 'logs', 'quickplay.log'),
    quickPlayMultiplayer: '127.0.0.1:54321',
  };
  const fill = (text) => text.replace(/\$\{([^}]*)\}/g, (whole, key) => (key in values ? values[key] : whole));
  const expand = (list) =>
    (list ?? []).flatMap((element) => {
      if (typeof element === 'string') return [fill(element)];
      if (!xmclAllows(element.rules, host, FEATURES)) return [];
      return (Array.isArray(element.value) ? element.value : [element.value]).map(fill);
    });

  return [
    '-Xms2048M', '-Xmx4096M', '-XX:+UseG1GC',
    ...expand(version.arguments.jvm),
    ...expand(profile?.arguments?.jvm),
    profile ? profile.mainClass : version.mainClass,
    ...expand(version.arguments.game),
    ...expand(profile?.arguments?.game),
  ];
}

// The Linux build's lists for both hosts, and the Windows build's for its own.
const goldenLists = [
  ...hosts.map((host) => ({ host, layout: layouts.posix, folder: 'golden' })),
  { host: 'windows', layout: layouts.windows, folder: path.join('golden', 'windows-build') },
];

for (const loader of ['vanilla', 'fabric', 'neoforge']) {
  for (const { host, layout, folder } of goldenLists) {
    test(`whole argument list, ${loader} on ${host} (${folder})`, () => {
      const golden = readFileSync(path.join(testdata, 'launch', folder, `args_${loader}_${host}.txt`), 'utf8');
      const lines = golden.split('\n');
      assert.equal(lines.pop(), '', 'the file ends with a line break');
      assert.deepEqual(lines, expectedArgs(loader, host, layout));
    });
  }
}
