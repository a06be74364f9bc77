#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The encoding is the one tests/reliability/support/program.h describes; each
seed is a small program that reaches one area of the driver, for the fuzzer
to mutate from. Run from anywhere: python3 fuzz/tools/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "corpus")

# --- sequence programs -----------------------------------------------------------


def world(device=False, full_trace=False, ports=0, window_index=0):
    return bytes([(1 if device else 0) | (2 if full_trace else 0) | (ports << 2) | (window_index << 4)])


def packet(row, body):
    return bytes([(row << 4) | 0]) + body


def open_(row, tag=0x21, variant=0):
    return packet(row, bytes([(variant << 4) | 0x00, tag]))


def close(row, variant=0):
    return packet(row, bytes([(variant << 4) | 0x01]))


def short_write(row, count, delivery=0):
    return packet(row, bytes([0x02, (delivery << 4) | 0x02, count]))


def long_write(row, count, delivery=0):
    return packet(row, bytes([0x05, (delivery << 4) | 0x08]) + struct.pack("<H", count))


def write_choice(row, choice, is_short=True, extra=b""):
    return packet(row, bytes([0x02 if is_short else 0x05, choice]) + extra)


def status(row, tag=0x45):
    return packet(row, bytes([0x08, tag]))


def connect(row, a=1, b=2):
    return packet(row, bytes([0x09]) + struct.pack("<HH", a, b))


def polls(n):
    out = b""
    while n > 0:
        k = min(n, 16)
        out += bytes([((k - 1) << 4) | 9])
        n -= k
    return out


def flush(row):
    return bytes([(row << 4) | 11])


def answer(mode, which, result_index):
    return bytes([(mode << 4) | 12, which | (result_index << 4)])


def fault(kind, *params):
    return bytes([(kind << 4) | 13]) + bytes(params)


def reopen(param=0):
    return bytes([14, param])


def other(which):
    return bytes([(which << 4) | 15])


def high_channel(choice, row, body):
    return bytes([(choice << 4) | 8, row]) + body


SEQUENCE = {
    "job_lpt1": world() + b"\x00" + open_(0) + b"".join(long_write(0, 200) for _ in range(5)) + polls(4)
    + close(0) + polls(8),
    "jobs_four_devices": world(device=True) + b"\x00" + b"".join(open_(r) for r in range(4))
    + b"".join(short_write(r, 100) + long_write(r, 700) for r in range(4)) + b"".join(close(r) for r in range(4))
    + polls(16),
    "credit_refused": world() + b"\x00" + answer(8, 0, 1) + open_(0) + long_write(0, 500) + polls(6)
    + answer(14, 0, 0) + polls(16) + close(0) + polls(4),
    "credit_failed": world() + b"\x00" + open_(2) + answer(0, 0, 3) + long_write(2, 50) + polls(4) + status(2),
    "reply_refused": world() + b"\x00" + answer(0, 2, 1) + open_(1) + answer(1, 5, 1) + status(1) + polls(6),
    "flush_with_data": world() + b"\x00" + open_(0) + long_write(0, 300) + flush(0) + status(0) + open_(0)
    + polls(2),
    "reopen_mid_job": world() + b"\x00" + open_(0) + open_(3) + long_write(0, 400) + answer(8, 0, 1)
    + long_write(3, 20) + polls(2) + reopen(0) + open_(0) + long_write(0, 10) + polls(16),
    "overflow_window16": world(window_index=5) + b"\x00" + open_(0) + write_choice(0, 0x05, False)
    + write_choice(0, 0x04) + write_choice(0, 0x07, False) + polls(3) + write_choice(0, 0x35, True, b"\x07")
    + polls(4),
    "wrap_uncredited": world() + b"\x00" + open_(0) + b"".join(long_write(0, 1000) for _ in range(70)) + polls(16)
    + close(0) + polls(16),
    "platform_faults": world() + b"\x00" + open_(0) + fault(0, 3, 2) + fault(2, 0) + fault(4, 1) + fault(6, 0)
    + open_(1) + long_write(0, 900) + polls(16) + fault(10) + close(0) + polls(8),
    "device_faults": world(device=True) + b"\x00" + fault(9) + open_(0) + open_(0) + fault(0, 250, 1)
    + long_write(0, 600) + polls(8) + fault(10) + close(0) + polls(8),
    "high_channels": world() + b"\x00" + high_channel(0, 0, bytes([0x00, 0x21])) + high_channel(7, 0, bytes([0x00, 0x21]))
    + high_channel(10, 1, bytes([0x02, 0x02, 9])) + open_(0) + high_channel(7, 0, bytes([0x05, 0x08, 0x10, 0x00]))
    + polls(3),
    "edge_channels": world() + b"\x04" + b"".join(open_(r) for r in range(4)) + long_write(1, 64) + long_write(3, 64)
    + polls(4) + b"".join(close(r) for r in range(4)) + polls(4),
    "channel_outside_table": world() + bytes([6 | (1 << 3)]) + open_(1) + open_(0) + polls(2),
    "open_refusals": world() + b"\x00" + answer(0, 13, 3) + answer(0, 15, 3) + reopen(0) + open_(0) + open_(1)
    + open_(2) + long_write(2, 30) + answer(0, 14, 3) + reopen(0) + open_(3) + polls(2),
    "port_status": world() + b"\x00" + open_(0) + open_(1) + fault(13, 0 | (1 << 2)) + long_write(0, 100) + polls(3)
    + answer(1, 3, 1) + fault(13, 0 | (3 << 2)) + polls(3) + fault(13, 1 | (4 << 2)) + polls(2) + status(0)
    + fault(13, 0) + polls(4) + close(0) + polls(2),
    "shared_channel": world() + b"\x03\x02\x02\x05\x06" + b"".join(open_(r) for r in range(4)) + long_write(0, 40)
    + long_write(1, 40) + polls(2) + close(0) + close(1) + polls(2),
    "other_entries": world() + b"\x00" + b"".join(other(i) for i in range(5)) + open_(0) + other(0) + polls(2),
    "reopen_refused": world() + b"\x00" + reopen(5 << 5) + open_(0) + reopen(0x10 | 5) + open_(0)
    + long_write(0, 20) + reopen(6 << 5) + open_(1) + polls(4),
    "waiting_credit_refused": world() + b"\x00" + answer(8, 0, 1) + open_(0) + status(1) + answer(8, 0, 3)
    + polls(3) + answer(14, 0, 0) + polls(4),
    "waiting_credit_no_memory": world() + b"\x00" + answer(8, 0, 1) + fault(6, 0) + status(0) + open_(0)
    + fault(6, 1) + status(0) + answer(14, 0, 0) + polls(4),
    "odd_writes": world() + b"\x00" + open_(0) + write_choice(0, 0xE0, False, b"\x01")
    + write_choice(0, 0x22, True, b"\x80\x40") + write_choice(0, 0x38, False, b"\x00\x01\x05") + write_choice(0, 0x00)
    + polls(4),
    "odd_packets": world() + b"\x00" + open_(0, variant=15) + open_(0, variant=14) + open_(0, variant=11)
    + open_(0, variant=10) + packet(0, b"\x0b") + packet(0, b"\x1b\x05") + packet(0, b"\x0c\x03")
    + packet(0, b"\x0a") + connect(0) + packet(0, b"\x99") + packet(0, b"\x0d\x03\x40\x21\x01") + polls(2),
}

# --- single packets ------------------------------------------------------------------

PACKET = {
    "open_again": b"\x00\x40\x21\x01\x11",
    "open_closing": b"\x01\x40\x21\x02\x11",
    "short_write": b"\x00\x43\x05abcde",
    "long_write_empty": b"\x02\x44\x00\x10\x00" + bytes(range(16)),
    "long_write_overrun": b"\x00\x44\x00\xff\xff" + bytes(range(40)),
    "long_write_header_only": b"\x00\x44\x00",
    "close_with_data": b"\x00\x41\x00\x00\x00",
    "close_empty": b"\x02\x41\x00\x04\x00",
    "status": b"\x00\x45\x77",
    "connect": b"\x00\x47\x00\x00\x00\x01\x00\x02\x00\x00\x00",
    "unassigned": b"\x00\x46\x00\x00",
    "channel_255": b"\xff\x43\x01\x00",
    "channel_200_open": b"\xc8\x40\x21\xc8\x11",
    "one_byte": b"\x00\x40",
    "unknown": b"\x00\x48\x01",
}


def write_all(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write_all(os.path.join(CORPUS, "sequence"), SEQUENCE)
    write_all(os.path.join(CORPUS, "packet"), PACKET)
