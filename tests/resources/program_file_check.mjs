// Reads a built windows program file the way other tools see it: its resources through
// wrestool (Debian's icoutils) and its headers through objdump -p, and checks every field the
// program file must carry. Run by CTest as: node program_file_check.mjs PROGRAM.exe SOURCE_DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const [program, sourceDir] = process.argv.slice(2);
assert.ok(program && sourceDir, 'usage: node program_file_check.mjs PROGRAM.exe SOURCE_DIR');

const ENGLISH_US = 1033;
const RT_ICON = 3;
const RT_GROUP_ICON = 14;
const RT_VERSION = 16;
const RT_MANIFEST = 24;
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];

function resource(type, name) {
    return execFileSync('wrestool', ['-x', '--raw', `--type=${type}`, `--name=${name}`, program], {
        maxBuffer: 1 << 24,
    });
}

// The images of an ICO file: [{ width byte, height byte, ..., bytes }].
function icoImages(ico) {
    const images = [];
    for (let i = 0; i < ico.readUInt16LE(4); i++) {
        const entry = 6 + 16 * i;
        const size = ico.readUInt32LE(entry + 8);
        const offset = ico.readUInt32LE(entry + 12);
        images.push(ico.subarray(offset, offset + size));
    }
    return images;
}

test('the file holds exactly the manifest, the icon group with its images and the version, in English (United States)', () => {
    const listing = execFileSync('wrestool', ['-l', program], { encoding: 'utf8' });
    const found = listing
        .trim()
        .split('\n')
        .map((line) => {
            const match = /^--type=(\d+) --name=(\d+) --language=(\d+) /.exec(line);
            assert.ok(match, `unexpected listing line: ${line}`);
            return match.slice(1).map(Number);
        });
    const expected = [
        ...ICON_SIZES.map((_, i) => [RT_ICON, i + 1, ENGLISH_US]),
        [RT_GROUP_ICON, 32512, ENGLISH_US],
        [RT_VERSION, 1, ENGLISH_US],
        [RT_MANIFEST, 1, ENGLISH_US],
    ];
    assert.deepEqual(found, expected);
});

test('the manifest is the one in res/ and asks for what the program needs', () => {
    const manifest = resource(RT_MANIFEST, 1);
    assert.deepEqual(manifest, readFileSync(path.join(sourceDir, 'res/pellary.manifest')));
    const text = manifest.toString('utf8');
    const needs = [
        /^<\?xml version="1\.0" encoding="UTF-8" standalone="yes"\?>/,
        /<assembly xmlns="urn:schemas-microsoft-com:asm\.v1" manifestVersion="1\.0">/,
        /<assemblyIdentity type="win32" name="[A-Za-z]+\.Pellary" version="1\.0\.0\.0" processorArchitecture="\*"\/>/,
        /<assemblyIdentity type="win32" name="Microsoft\.Windows\.Common-Controls" version="6\.0\.0\.0" processorArchitecture="\*" publicKeyToken="6595b64144ccf1df" language="\*"\/>/,
        /<requestedExecutionLevel level="requireAdministrator" uiAccess="false"\/>/,
        /<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"\/>/,
        /<dpiAware xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2005\/WindowsSettings">true\/pm<\/dpiAware>/,
        /<dpiAwareness xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2016\/WindowsSettings">PerMonitorV2<\/dpiAwareness>/,
    ];
    for (const need of needs) {
        assert.match(text, need);
    }
    assert.equal((text.match(/<supportedOS /g) ?? []).length, 1, 'one supported system');
});

test('icon group 32512 lists the seven images of icons/icon.ico, 256 recorded as 0', () => {
    const group = resource(RT_GROUP_ICON, 32512);
    assert.equal(group.readUInt16LE(0), 0, 'reserved');
    assert.equal(group.readUInt16LE(2), 1, 'type: icon');
    assert.equal(group.readUInt16LE(4), ICON_SIZES.length);
    assert.equal(group.length, 6 + 14 * ICON_SIZES.length);
    const committed = icoImages(readFileSync(path.join(sourceDir, 'icons/icon.ico')));
    ICON_SIZES.forEach((size, i) => {
        const entry = 6 + 14 * i;
        const side = size === 256 ? 0 : size;
        assert.deepEqual(
            {
                width: group.readUInt8(entry),
                height: group.readUInt8(entry + 1),
                colours: group.readUInt8(entry + 2),
                planes: group.readUInt16LE(entry + 4),
                bits: group.readUInt16LE(entry + 6),
                bytes: group.readUInt32LE(entry + 8),
                id: group.readUInt16LE(entry + 12),
            },
            { width: side, height: side, colours: 0, planes: 1, bits: 32, bytes: committed[i].length, id: i + 1 },
            `entry ${i + 1} (${size} px)`,
        );
        const image = resource(RT_ICON, i + 1);
        assert.deepEqual(image, committed[i], `image ${i + 1} is the file's ${size} px PNG`);
        assert.equal(image.subarray(1, 4).toString('latin1'), 'PNG');
    });
});

// A version block: length, value length, type, key (UTF-16, NUL-ended, then 4-byte aligned),
// value, children.
function versionBlock(buffer, at) {
    const length = buffer.readUInt16LE(at);
    const valueLength = buffer.readUInt16LE(at + 2);
    const type = buffer.readUInt16LE(at + 4);
    let end = at + 6;
    while (buffer.readUInt16LE(end) !== 0) end += 2;
    const key = buffer.subarray(at + 6, end).toString('utf16le');
    const align = (n) => (n + 3) & ~3;
    const valueAt = align(end + 2);
    const valueBytes = type === 1 ? valueLength * 2 : valueLength;
    const children = [];
    for (let child = align(valueAt + valueBytes); child < at + length; ) {
        const block = versionBlock(buffer, child);
        children.push(block);
        child = align(child + block.length);
    }
    return { length, type, key, value: buffer.subarray(valueAt, valueAt + valueBytes), children };
}

test('the version information is 0.1.2 with the product word, neutral language, Unicode', () => {
    const root = versionBlock(resource(RT_VERSION, 1), 0);
    assert.equal(root.key, 'VS_VERSION_INFO');
    const fixed = root.value;
    assert.equal(fixed.length, 52);
    const field = (i) => fixed.readUInt32LE(4 * i);
    assert.deepEqual(
        {
            signature: field(0), fileMS: field(2), fileLS: field(3), productMS: field(4),
            productLS: field(5), flagsMask: field(6), flags: field(7), os: field(8), type: field(9),
            subtype: field(10), dateMS: field(11), dateLS: field(12),
        },
        {
            signature: 0xfeef04bd, fileMS: 0x00000001, fileLS: 0x00020000, productMS: 0x00000001,
            productLS: 0x00020000, flagsMask: 0x3f, flags: 0, os: 0x00040004 /* VOS_NT_WINDOWS32 */,
            type: 1 /* VFT_APP */, subtype: 0, dateMS: 0, dateLS: 0,
        },
    );
    assert.deepEqual(root.children.map((c) => c.key), ['StringFileInfo', 'VarFileInfo']);
    const [strings, vars] = root.children;
    assert.deepEqual(strings.children.map((c) => c.key), ['000004b0']);
    const table = Object.fromEntries(
        strings.children[0].children.map((c) => [c.key, c.value.toString('utf16le').replace(/\0$/, '')]),
    );
    assert.deepEqual(table, {
        CompanyName: 'Pellary Project',
        FileDescription: 'Pellary',
        FileVersion: '0.1.2',
        ProductName: 'Pellary',
        ProductVersion: '0.1.2',
    });
    assert.deepEqual(vars.children.map((c) => c.key), ['Translation']);
    const translation = vars.children[0].value;
    assert.deepEqual([translation.readUInt16LE(0), translation.readUInt16LE(2)], [0, 1200]);
    assert.equal(translation.length, 4, 'one translation');
});

test('the headers make a hardened 64-bit graphical program with a 1 MiB stack', () => {
    const headers = execFileSync('objdump', ['-p', program], { encoding: 'utf8', maxBuffer: 1 << 26 });
    const value = (name) => {
        const match = new RegExp(`^${name}\\s+(\\S+)`, 'm').exec(headers);
        assert.ok(match, `objdump shows no ${name}`);
        return parseInt(match[1], 16);
    };
    assert.match(headers, /file format pei-x86-64/);
    assert.equal(value('Magic'), 0x20b, 'PE32+');
    assert.equal(value('Subsystem'), 2, 'Windows graphical');
    assert.equal(value('MajorSubsystemVersion'), 6);
    assert.equal(value('MinorSubsystemVersion'), 0);
    assert.equal(value('SizeOfStackReserve'), 0x100000);

    const IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
    const IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
    const characteristics = value('Characteristics');
    assert.equal(characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE, IMAGE_FILE_LARGE_ADDRESS_AWARE);
    assert.equal(characteristics & IMAGE_FILE_RELOCS_STRIPPED, 0, 'relocatable');
    assert.match(headers, /^Entry 5 [0-9a-f]+ [0-9a-f]*[1-9a-f][0-9a-f]* Base Relocation Directory/m,
        'a base relocation table');

    const dll = {
        HIGH_ENTROPY_VA: 0x0020,
        DYNAMIC_BASE: 0x0040,
        NX_COMPAT: 0x0100,
        TERMINAL_SERVICE_AWARE: 0x8000,
    };
    const flags = value('DllCharacteristics');
    for (const [name, bit] of Object.entries(dll)) {
        assert.equal(flags & bit, bit, name);
    }
});
