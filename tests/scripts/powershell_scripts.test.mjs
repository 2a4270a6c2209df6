// Checks of the composed PowerShell scripts exactly as the program sends them: a syntax check
// with a PowerShell grammar, and static checks that catch the faults that matter for a script
// run with administrator rights. The texts come from the linux build
// (build/linux/powershell-scripts, written by pellary-script-export); PELLARY_BUILD_DIR names
// another build folder.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import v8 from 'node:v8';
import { Language, Parser } from 'web-tree-sitter';

// The grammar is a large WebAssembly module. Its baseline code parses these scripts at once;
// optimising it would keep the process busy for many seconds after the last test.
v8.setFlagsFromString('--liftoff-only');

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.PELLARY_BUILD_DIR ?? path.join(root, 'build/linux');
const scriptsDir = path.join(buildDir, 'powershell-scripts');

const WINDOWS_COMMAND_LINE_LIMIT = 32767;
const MAX_PATH = 260;

const modules = [
    'Microsoft.PowerShell.Utility',
    'Microsoft.PowerShell.Management',
    'Microsoft.PowerShell.Security',
    'CimCmdlets',
    'Storage',
    'BitLocker',
];

// Every Fail call of each script: its code and message ("{}" stands for a subexpression).
const preludeFailures = [
    ['invalid_password', 'No password was provided.'],
    ['invalid_response', 'This Pellary disk has {} data partitions instead of one.'],
    ['invalid_response', 'Windows did not report a volume for this Pellary.'],
];
const failures = {
    status: preludeFailures,
    unlock: [
        ...preludeFailures,
        ['unencrypted',
         'This disk image is not encrypted. Create an encrypted Pellary to protect these files.'],
        ['busy', 'A file in Pellary is still open in another app. Close it, then unlock again.'],
        ['suspended',
         'BitLocker protection is suspended for this Pellary and could not be resumed.'],
        ['bad_password', 'That password did not unlock this Pellary.'],
        ['invalid_response', 'Windows did not assign a drive letter to this Pellary.'],
    ],
    lock: [
        ...preludeFailures,
        ['suspended',
         'BitLocker protection is suspended for this Pellary and could not be resumed, ' +
             'so it stays open.'],
        ['busy', 'A file in Pellary is still open in another app. Close it, then lock again.'],
    ],
    format: [
        ...preludeFailures,
        ['invalid_response', 'Windows did not assign a drive letter to the new Pellary.'],
        ['invalid_response', 'BitLocker did not finish encrypting the new Pellary ({}).'],
        ['invalid_response', 'The new Pellary has unexpected BitLocker key protectors: $types.'],
        ['failed', 'Could not find the signed-in Windows account ({}).'],
        ['failed', 'Could not restrict access to the new Pellary (icacls exit $LASTEXITCODE).'],
        ['invalid_response', 'The new Pellary did not return the data written to it.'],
        ['failed',
         'Could not restrict access to the new Pellary file (icacls exit $LASTEXITCODE).'],
    ],
};

// The one command each script hands the password to.
const passwordTakers = { unlock: 'Unlock-BitLocker', format: 'Enable-BitLocker' };
// The request's members each script reads.
const requestMembers = { format: ['$request.path', '$request.owner'] };

// Commands, .NET members and types that run text as code or turn a SecureString into text.
const forbiddenCommands = [
    'invoke-expression', 'iex', 'invoke-command', 'icm', 'add-type', 'new-object',
    'convertto-securestring', 'convertfrom-securestring', 'start-process',
];
const forbiddenMembers = [
    'create', 'invokescript', 'expandstring', 'newscriptblock', 'securestringtobstr',
    'securestringtoglobalallocunicode', 'securestringtocotaskmemunicode', 'ptrtostringauto',
    'ptrtostringbstr', 'ptrtostringuni', 'getnetworkcredential',
];
const forbiddenTypes = ['scriptblock', 'networkcredential', 'marshal', 'psmethod'];

let parser;
const scripts = {};

function parse(text) {
    return parser.parse(text);
}

function descendants(node, type) {
    return node.descendantsOfType(type);
}

function ancestor(node, type) {
    for (let at = node.parent; at; at = at.parent) {
        if (at.type === type) return at;
    }
    return null;
}

function syntaxProblems(tree) {
    const problems = [];
    const walk = (node) => {
        if (node.isError || node.isMissing) {
            problems.push(`${node.isMissing ? 'missing' : 'error'} at line ` +
                          `${node.startPosition.row + 1}: ${node.text.slice(0, 60)}`);
        }
        for (const child of node.children) walk(child);
    };
    walk(tree.rootNode);
    return problems;
}

function commandName(command) {
    return command.namedChildren.find((c) => c.type === 'command_name')?.text ?? null;
}

function commands(node, name) {
    return descendants(node, 'command').filter(
        (c) => name === undefined || commandName(c)?.toLowerCase() === name.toLowerCase());
}

// The value of a string literal; a subexpression of an expandable string reads as "{}".
function literalValue(literal) {
    const text = literal.text;
    if (text.startsWith("'")) return text.slice(1, -1).replaceAll("''", "'");
    return text.slice(1, -1).replace(/\$\([^)]*\)/g, '{}');
}

// The string literals among a command's own arguments, in order.
function stringArguments(command) {
    return descendants(command, 'string_literal')
        .filter((literal) => ancestor(literal, 'command').equals(command))
        .map(literalValue);
}

function outsideFunctions(nodes) {
    return nodes.filter((node) => !ancestor(node, 'function_statement'));
}

function importLoop(tree) {
    const loops = descendants(tree.rootNode, 'foreach_statement')
        .filter((loop) => commands(loop, 'Import-Module').length > 0);
    assert.equal(loops.length, 1, 'one loop imports the modules');
    return loops[0];
}

before(async () => {
    if (!existsSync(scriptsDir)) {
        throw new Error(`The composed PowerShell scripts are missing from ${scriptsDir}: ` +
                        'build the linux preset first (cmake --build --preset linux).');
    }
    await Parser.init();
    const language = await Language.load(
        require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
    parser = new Parser();
    parser.setLanguage(language);
    for (const name of Object.keys(failures)) {
        const text = readFileSync(path.join(scriptsDir, `${name}.ps1`), 'utf8');
        const commandLine = readFileSync(path.join(scriptsDir, `${name}.cmdline`), 'utf8');
        scripts[name] = { text, commandLine, tree: parse(text) };
    }
});

test('the grammar reports a broken script', () => {
    assert.notDeepEqual(syntaxProblems(parse('try {\nif ($a { Fail\n')), []);
});

for (const name of Object.keys(failures)) {
    describe(`${name} script`, () => {
        test('parses without an error or missing node', () => {
            assert.deepEqual(syntaxProblems(scripts[name].tree), []);
        });

        test('fails with exactly the codes and messages of its steps', () => {
            const found = commands(scripts[name].tree.rootNode, 'Fail')
                .map((command) => stringArguments(command));
            const sort = (pairs) => pairs.map((pair) => JSON.stringify(pair)).sort();
            assert.deepEqual(sort(found), sort(failures[name]));
        });

        test('writes the marker lines and undoes what Fail built', () => {
            const literals = descendants(scripts[name].tree.rootNode, 'string_literal')
                .map(literalValue);
            for (const expected of ['PELLARY_RESULT ', 'PELLARY_ERROR ', 'failed',
                                    '^PELLARY\\[([a-z_]+)\\] (.*)$', 'PELLARY[$Code] $Message']) {
                assert.ok(literals.includes(expected), `missing ${JSON.stringify(expected)}`);
            }
        });

        test('imports the six modules in order, by full path, before any other command', () => {
            const tree = scripts[name].tree;
            const loop = importLoop(tree);
            const names = descendants(loop.namedChildren.find((c) => c.type === 'pipeline'),
                                      'string_literal').map(literalValue);
            assert.deepEqual(names, modules);
            const imports = commands(tree.rootNode, 'Import-Module');
            assert.equal(imports.length, 1);
            assert.match(imports[0].text,
                         /^Import-Module -Name \(\[IO\.Path\]::Combine\(\$moduleFolder, \$module\)\) -Global -DisableNameChecking$/);
            assert.match(scripts[name].text,
                         /\$moduleFolder = \[IO\.Path\]::Combine\(\$env:SystemRoot, 'System32\\WindowsPowerShell\\v1\.0\\Modules'\)/);
            const early = commands(tree.rootNode).filter(
                (c) => c.startIndex < loop.endIndex && commandName(c) !== 'Import-Module');
            assert.deepEqual(early.map((c) => c.text), []);
            assert.ok(scripts[name].text.startsWith(
                "try {\n$PSModuleAutoloadingPreference = 'None'\n"),
                'autoloading is off before anything else runs');
        });

        test('reads the request line once and uses only its members', () => {
            const tree = scripts[name].tree;
            const readLines = descendants(tree.rootNode, 'invokation_expression')
                .filter((call) => call.text.replace(/\s/g, '').toLowerCase() ===
                                  '[console]::in.readline()');
            assert.equal(readLines.length, 1);
            const uses = descendants(tree.rootNode, 'variable')
                .filter((variable) => variable.text.toLowerCase() === '$request');
            const assignments = uses.filter((use) => ancestor(use, 'left_assignment_expression'));
            assert.equal(assignments.length, 1);
            for (const use of uses.filter((u) => !assignments.includes(u))) {
                assert.equal(use.parent.type, 'member_access', use.parent.text);
                assert.ok((requestMembers[name] ?? ['$request.path']).includes(use.parent.text),
                          use.parent.text);
                if (use.parent.text === '$request.path') {
                    assert.equal(ancestor(use, 'expandable_string_literal'), null);
                }
            }
        });

        test('runs no text as code and never makes the password plain text', () => {
            const root = scripts[name].tree.rootNode;
            for (const command of commands(root)) {
                assert.ok(!forbiddenCommands.includes(commandName(command)?.toLowerCase()),
                          command.text);
            }
            // Only the format script starts a program: icacls.exe, by its full path.
            for (const call of descendants(root, 'command_invokation_operator')) {
                assert.equal(name, 'format');
                assert.match(call.parent.text, /^& \$icacls /);
            }
            for (const member of descendants(root, 'member_name')) {
                assert.ok(!forbiddenMembers.includes(member.text.toLowerCase()), member.text);
            }
            for (const type of descendants(root, 'type_identifier')) {
                assert.ok(!forbiddenTypes.includes(type.text.toLowerCase()), type.text);
            }
        });

        test('hands the password only to the command that needs it', () => {
            const root = scripts[name].tree.rootNode;
            const reads = outsideFunctions(commands(root, 'Read-Password'));
            const uses = outsideFunctions(descendants(root, 'variable'))
                .filter((variable) => variable.text.toLowerCase() === '$password');
            if (!passwordTakers[name]) {
                assert.equal(reads.length, 0);
                assert.equal(uses.length, 0);
                return;
            }
            assert.equal(reads.length, 1);
            assert.equal(uses.length, 2);
            assert.ok(ancestor(uses[0], 'left_assignment_expression'));
            const taker = ancestor(uses[1], 'command');
            assert.equal(commandName(taker), passwordTakers[name]);
            assert.match(taker.text, /-Password \$password\b/);
        });

        test('fits the Windows command-line limit and carries the script', () => {
            const { commandLine, text } = scripts[name];
            const encoded = commandLine.split(' ').at(-1);
            assert.equal(Buffer.from(encoded, 'base64').toString('utf16le'), text);
            // The Windows directory may be as long as a path can be.
            const longest = commandLine.length + MAX_PATH - 'C:\\Windows'.length;
            assert.ok(longest < WINDOWS_COMMAND_LINE_LIMIT,
                      `${longest} characters with the longest Windows directory`);
        });
    });
}

test('the lock script locks only a volume that is not fully decrypted', () => {
    const [lock] = commands(scripts.lock.tree.rootNode, 'Lock-BitLocker');
    const conditions = [];
    for (let at = ancestor(lock, 'if_statement'); at; at = ancestor(at, 'if_statement')) {
        conditions.push(at.namedChildren.find((c) => c.type === 'pipeline').text);
    }
    assert.ok(conditions.some((c) => c.includes("$bitLocker.VolumeStatus -ne 'FullyDecrypted'")),
              conditions.join('\n'));
    // The detach does not depend on it.
    const [detach] = commands(scripts.lock.tree.rootNode, 'Dismount-DiskImage');
    assert.equal(ancestor(detach, 'if_statement'), null);
});

test('the format script restricts the root to the allowed accounts and reads the list back', () => {
    const { text } = scripts.format;
    assert.match(text, /\$icacls = \[IO\.Path\]::Combine\(\$env:SystemRoot, 'System32\\icacls\.exe'\)/);
    assert.match(text, /\$allowed = @\(\$accounts \| Select-Object -Unique\) \+ 'S-1-5-18'/);
    assert.match(text, /& \$icacls \$root '\/inheritance:r' '\/grant:r' \$rootGrants '\/Q'/);
    assert.match(text, /& \$icacls \$root '\/remove' \$others '\/Q'/);
    assert.match(text, /& \$icacls \$path '\/inheritance:r' '\/grant:r' \$fileGrants '\/Q'/);
    const failure = commands(scripts.format.tree.rootNode, 'Fail').find((command) =>
        command.text.includes('Could not restrict access to the new Pellary ('));
    const condition = ancestor(failure, 'if_statement').namedChildren
        .find((c) => c.type === 'pipeline').text;
    assert.match(condition, /@\(Get-OtherAccess \$root \$allowed\)\.Count -gt 0/);
});
