#!/usr/bin/env python3
"""Builds the seed folders of the fuzz harnesses from real calculator files.

Usage: make_seeds.py OUT FOLDER...  (each FOLDER is searched for calculator
files; OUT/<harness>/ receives that harness's seeds, in its own input format).
"""
import os
import struct
import sys

MAX_FILE = 12 * 1024
PC_TYPES = {'2': 2, '3': 3, '5': 5, '6': 6}
BACKUP_TYPES = {2: 0x0F, 3: 0x13, 5: 0x1D, 6: 0x1D}


def packet(machine, command, data=None):
    out = bytes([machine, command])
    if data is None:
        return out + b'\0\0'
    return out + struct.pack('<H', len(data)) + data + struct.pack('<H', sum(data) & 0xFFFF)


def ti8x_entries(image):
    """(header, [data parts]) of each entry of a TI-82/83/85/86 file."""
    if len(image) < 57 or not image.startswith(b'**TI8'):
        return []
    end = min(len(image) - 2, 55 + struct.unpack_from('<H', image, 53)[0])
    backup = BACKUP_TYPES.get(PC_TYPES.get(chr(image[5]), 3))
    at, entries = 55, []
    while at + 2 <= end:
        hlen = struct.unpack_from('<H', image, at)[0]
        header = image[at + 2:at + 2 + hlen]
        at += 2 + hlen
        parts = []
        for _ in range(3 if len(header) > 2 and header[2] == backup else 1):
            if at + 2 > end:
                break
            size = struct.unpack_from('<H', image, at)[0]
            parts.append(image[at + 2:at + 2 + size])
            at += 2 + size
        if not parts:
            break
        entries.append((header, parts))
    return entries


def calc_stream(machine, entries):
    """What a calculator sends while giving away these variables."""
    out = b''
    for header, parts in entries:
        out += packet(machine, 0x06, header) + packet(machine, 0x56)
        for part in parts:
            out += packet(machine, 0x15, part)
    return out + packet(machine, 0x92)


def ti89_stream(machine, name, kind, payload):
    header = struct.pack('<I', len(payload) + 2) + bytes([kind, len(name)]) + name + b'\0'
    return calc_stream(machine, [(header, [b'\0\0\0\0' + payload])])


def calculator_files(folders):
    for folder in folders:
        for root, _, names in os.walk(folder):
            for n in sorted(names):
                path = os.path.join(root, n)
                if n.lower().endswith(('.md', '.cpp', '.h', '.txt')):
                    continue
                if os.path.getsize(path) <= MAX_FILE:
                    with open(path, 'rb') as f:
                        yield n, f.read()


def write(out, harness, name, data):
    folder = os.path.join(out, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def message(number, sender=b'', atom=b'', wparam=0, lparam=0, magic=0x4D53444C):
    return struct.pack('<IIQQ32s32s', magic, number, wparam, lparam, sender, atom)


def others(out):
    """Seeds of the harnesses whose input is no calculator file."""
    hello, bye, send, on, off = 1125, 1126, 1144, 1134, 1135
    for target in (0, 1):
        for i, records in enumerate((
                [message(hello, b'TEmuWnd')],
                [message(send, b'TEmuWnd', b'Emulator Link 0', lparam=0xC000)],
                [message(hello, b'TTranDlg-4242'), message(send, b'x', b'Virtual Link 0')],
                [message(on, b'TEmuWnd'), message(off, b'TEmuWnd'), message(bye, b'TEmuWnd')],
                [message(7, b'../../etc', b'/dev/shm/x'), message(send, b'', b'..')],
                [message(hello, b'TEmuWnd', magic=0x5253444C)])):
            write(out, 'messages', 'm%d-%d' % (target, i),
                  bytes([target]) + b''.join(b'\0' + r for r in records))
    # ring: which end, then steps (index writes, bytes, the four operations).
    for end in (0, 1, 2):
        write(out, 'ring', 'ring-%d' % end, bytes([end]) + bytes([
            1, 5, 0, 0, 0, 2, 0, 0x83, 3, 4, 5, 0x56, 6, 0x56, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,
            4, 3, 0xFF, 0, 0, 0, 6, 1, 5]))
    # ring_shrink: steps of a peer cutting and growing the rings between our accesses.
    write(out, 'ring_shrink', 'cut-to-nothing', bytes([5, 0x41, 0, 0, 0, 4, 8, 0x42, 11, 0x43]))
    write(out, 'ring_shrink', 'cut-in-page', bytes([1, 100, 0, 5, 1, 7, 2, 2, 1, 0x55, 6, 9, 6, 10]))
    write(out, 'ring_shrink', 'grown-back', bytes([0, 0, 0, 0, 8, 1, 4, 0, 0, 2, 0, 0, 7, 4, 9]))
    # A 1-bit BMP of 16 x 2, bottom-up, as the simulated calculator reads its screen.
    pixels = b'\xf0\x0f\x00\x00\x0f\xf0\x00\x00'
    info = struct.pack('<IiiHHIIiiII', 40, 16, 2, 1, 1, 0, len(pixels), 2835, 2835, 2, 0)
    palette = b'\x00\x00\x00\x00\xff\xff\xff\x00'
    head = struct.pack('<2sIHHI', b'BM', 14 + 40 + 8 + len(pixels), 0, 0, 14 + 40 + 8)
    write(out, 'files', 'screen.bmp', b'\x00' + head + info + palette + pixels)
    write(out, 'settings', 'settings.reg',
          b'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\r\n'
          b'"Start Directory"="/home/a \\"b\\"\\n"\r\n"Link Port"=dword:00000002\r\n')
    # settings_large: size offset (two bytes), head and unit lengths, head, unit, tail.
    key = b'[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n'
    for i, (offset, head, unit, tail) in enumerate((
            (32768 - 200, b'REGEDIT4\n\n' + key, b'; padding\n', b'"Link Port"=dword:00000002\n'),
            (32768 + 10, b'REGEDIT4\n\n' + key, b'; padding\n', b''),
            (32000, b'REGEDIT4\n\n', b'[HKEY_CURRENT_USER\\Other]\n', key),
            (32700, b'REGEDIT4\n\n' + key + b'"Start Directory"="', b'\\\\', b'"\n'),
            (32760, b'REGEDIT4\n\n' + key, b'"H"=hex:01,02,\\\n', b'03\n'),
            (0, b'REGEDIT4\n\n' + key, b'"V\x01"=dword:1\n', b''))):
        write(out, 'settings_large', 'large-%d' % i,
              struct.pack('<HBB', offset, len(head), len(unit)) + head + unit + tail)


def silent(out):
    """Listings and answers to a request by name, as the calculators give them."""
    ack83, ack86, ack89 = packet(0x83, 0x56), packet(0x86, 0x56), packet(0x98, 0x56)
    line = lambda machine, header: packet(machine, 0x06, header)
    ti83 = (ack83 + packet(0x83, 0x15, b'\x66\x5b') + line(0x83, b'\x09\x00\x00A' + bytes(7)) +
            line(0x83, b'\x09\x00\x05PRGM' + bytes(4)) + packet(0x83, 0x92))
    ti86 = (ack86 + packet(0x86, 0x15, b'\x01\x65\x15') + line(0x86, b'\x02\x00\x04\x05yStat   ') +
            packet(0x86, 0x92))
    entry = lambda name, kind, attr, size: name.ljust(8, b'\x00') + bytes([kind, attr]) + struct.pack('<I', size)
    info = line(0x98, b'\x0e\x00\x00\x0e\x1a\x04main\x03')
    folders = ack89 + info + ack89 + packet(0x98, 0x15, bytes(4) + entry(b'main', 0x1F, 0, 0)) + packet(0x98, 0x92)
    inside = (ack89 + info + ack89 + packet(0x98, 0x15, bytes(4) + entry(b'main', 0x1F, 0, 3) +
              entry(b'x', 0, 0, 5) + entry(b'y', 0, 1, 5) + entry(b'z', 0x21, 3, 5)) + packet(0x98, 0x92))
    get83 = ack83 + line(0x83, b'\x03\x00\x00A' + bytes(7)) + ack83 + packet(0x83, 0x15, b'\x01\x02\x03')
    get89 = (ack89 + line(0x98, b'\x05\x00\x00\x00\x00\x01y\x00') + ack89 +
             packet(0x98, 0x15, b'\x00\x00\x00\x00\x00\x03\x0d\x01\x1f') + packet(0x98, 0x92))
    # Flags: model (low 3 bits: 1 TI-83, 3 TI-86, 4 TI-89), 0x08 get, 0x10 all, 0x20 group.
    write(out, 'silent', 'ti83-list', bytes([0x01]) + ti83)
    write(out, 'silent', 'ti86-list', bytes([0x03]) + ti86)
    write(out, 'silent', 'ti89-list', bytes([0x04]) + folders + inside)
    write(out, 'silent', 'ti83-get', bytes([0x89]) + ti83 + get83)
    write(out, 'silent', 'ti83-all-group', bytes([0xB9]) + ti83 + get83 + get83)
    write(out, 'silent', 'ti89-get', bytes([0x8C]) + folders + inside + get89)
    get85 = (packet(0x85, 0x56) + line(0x85, b'\x03\x00\x00\x01A') + packet(0x85, 0x56) +
             packet(0x85, 0x15, b'\x01\x02\x03'))
    write(out, 'silent', 'ti85-get', bytes([0x8A]) + get85)
    # The cables' jobs: 6 a listing, 7 a get (b: 0x20 all, 0x40 a group), the
    # model by its index among the listing models.
    return [('ti83-list', 6 | 1 << 3, 0, ti83), ('ti86-list', 6 | 3 << 3, 0, ti86),
            ('ti89-list', 6 | 4 << 3, 0, folders + inside),
            ('ti83-get', 7 | 1 << 3, 0, ti83 + get83),
            ('ti83-all-group', 7 | 1 << 3 | 0x40, 0x60, ti83 + get83 + get83),
            ('ti89-get', 7 | 4 << 3, 0, folders + inside + get89), ('ti85-get', 7 | 2 << 3, 0, get85)]


def frame(chunk):
    """One record of arriving bytes in the cable harnesses' input."""
    if 1 <= len(chunk) <= 224:
        return bytes([len(chunk) - 1]) + chunk
    return b'\xe0' + struct.pack('<H', len(chunk)) + chunk


def pieces(stream, sizes, between=b''):
    out, at, i = b'', 0, 0
    while at < len(stream):
        size = sizes[i % len(sizes)]
        out += frame(stream[at:at + size]) + (between if i % 3 == 2 else b'')
        at, i = at + size, i + 1
    return out


# How each cable hands a calculator's bytes over: a tty in pieces of any
# size with pauses between; the SilverLink in 32-byte blocks, with a
# time-out now and then (the first one for the read of what a job before
# left, at the cable's opening); TiEmu's FIFO in the pieces the emulator wrote.
CABLE_FRAMING = {
    'gray': lambda s: pieces(s, (1, 7, 3, 16, 64), b'\xf0'),
    'silverlink': lambda s: b'\xe1' + pieces(s, (32,), b'\xe1'),
    'tiemu': lambda s: pieces(s, (4, 13, 100, 1000)),
}
# The faults each cable's far end can show: a hang-up, an error, a vanished
# device or emulator, a stall, a refused write.
CABLE_FAULTS = {
    'gray': (b'\xe3', b'\xe4', b'\xe6', b'\xea'),
    'silverlink': (b'\xe5', b'\xe6', b'\xe7', b'\xed', b'\xe8\x05', b'\xe2'),
    'tiemu': (b'\xe3', b'\xe6', b'\xee', b'\xe2'),
}
# The devices each harness may meet before the job: the SilverLink shows as
# its boot device or refuses to open; TiEmu is busy or has ended.
CABLE_DEVICES = {'gray': (1,), 'silverlink': (0x0C, 0x05, 0x10), 'tiemu': (1, 2)}
# CalcType of each model by its index in the job byte (bits 3-5).
TYPE_INDEX = {2: 0, 3: 1, 5: 2, 6: 3, 8: 4, 9: 5}


def cables(out, sessions):
    """A job's two bytes, the device byte and the far end's records."""
    for harness, framing in CABLE_FRAMING.items():
        for name, a, b, stream in sessions:
            head = bytes([a, b])
            write(out, harness, name, head + b'\0' + framing(stream))
            # A fault halfway through, in a few sessions.
            if sum(stream) % 3 == 0:
                for i, fault in enumerate(CABLE_FAULTS[harness]):
                    half = stream[:len(stream) // 2]
                    write(out, harness, '%s-fault%d' % (name, i),
                          head + b'\0' + framing(half) + fault + framing(stream[len(half):]))
        for device in CABLE_DEVICES[harness]:
            name, a, b, stream = sessions[0]
            write(out, harness, '%s-device%02x' % (name, device),
                  bytes([a, b, device]) + framing(stream))


def send_sessions():
    """A calculator's answers to a send of each example file: ACK and CTS to
    each announcement, ACK to each DATA packet and to the EOT."""
    files = ((3, 0x83), (5, 0x85), (6, 0x86), (2, 0x82), (3, 0x83), (6, 0x86), (8, 0x89),
             (8, 0x89), (8, 0x89), (8, 0x89))
    out = []
    for index, (calc, machine) in enumerate(files):
        ack = packet(machine, 0x56)
        replies = (ack + packet(machine, 0x09) + ack) * 4 + ack
        a = 3 | (TYPE_INDEX[calc] << 3) | 0x40 | (0x80 if index & 8 else 0)
        out.append(('send-%d' % index, a, index & 7, replies))
        out.append(('series-%d' % index, a + 1, index & 7, replies))
    return out


def main():
    out, folders = sys.argv[1], sys.argv[2:]
    seen = 0
    sessions = []
    for name, image in calculator_files(folders):
        seen += 1
        tib = name.lower().endswith('.tib')
        # send_file: flags, reply pattern and type, then the file image.
        for flags, pattern in ((0x10, 0x00), (0x1F, 0x08), (0x30, 0x50), (0x14, 0x18)):
            write(out, 'send_file', '%s-%02x%02x' % (name, flags, pattern),
                  bytes([flags | (0x80 if tib else 0), pattern]) + image)
        write(out, 'files', name, bytes([0x03]) + image)
        # names: the stored names, as a calculator would announce them.
        for i, (header, _) in enumerate(ti8x_entries(image)):
            write(out, 'names', '%s-%d' % (name, i), bytes([image[6] & 0x0F, 8]) + header)
        entries = ti8x_entries(image)
        if entries:
            machine = 0x80 + PC_TYPES.get(chr(image[5]), 3)
            stream = calc_stream(machine, entries)
            # 0x40: the save dialog answers, as a backup needs.
            for flags in (0x20, 0x21, 0x61, 0x24, 0x60, 0x64):
                write(out, 'receive', '%s-%02x' % (name, flags), bytes([flags]) + stream)
            # The cables' jobs: receive (0x40 the save dialog answers) and receive a group.
            model = TYPE_INDEX.get(PC_TYPES.get(chr(image[5]), 3), 1) << 3
            sessions.append(('receive-' + name, 0xC0 | model, 0, stream))
            sessions.append(('group-' + name, 0xC1 | model, 0x08, stream))
    # TI-89/92 variables, made up: the files' own layout is not needed here.
    for machine, flags in ((0x89, 0xA0), (0x88, 0xA1), (0x98, 0x90)):
        for kind, nm in ((0x0C, b'str'), (0x12, b'main\\prog'), (0x21, b'x' * 8)):
            write(out, 'receive', 'ti89-%02x-%02x-%s' % (machine, flags, kind),
                  bytes([flags]) + ti89_stream(machine, nm, kind, b'\x2d\x00hello\x00'))
    # Screen images: ACK, then a DATA packet of the display's size.
    for machine, size, flags in ((0x83, 768, 0x22), (0x86, 1024, 0x62), (0x89, 3840, 0xA2),
                                 (0x89, 3840, 0xAA)):
        write(out, 'receive', 'screen-%02x-%02x' % (machine, flags),
              bytes([flags]) + packet(machine, 0x56) + packet(machine, 0x15, bytes(size)))
        model = {0x83: 1, 0x86: 3, 0x89: 4}[machine] << 3
        sessions.append(('screen-%02x-%02x' % (machine, flags), 2 | model, (flags & 0x08) << 1,
                         packet(machine, 0x56) + packet(machine, 0x15, bytes(size))))
    sessions += silent(out) + send_sessions()
    cables(out, sessions)
    others(out)
    if seen == 0:
        sys.exit('make_seeds.py: no calculator files in ' + ' '.join(folders))


if __name__ == '__main__':
    main()
