#!/usr/bin/env python3
"""Prints the chunker's gear table as C++ literals.

GEAR[i] is the first 8 bytes, big-endian, of MD5 over 64 bytes that all
equal i. The output was pasted into core/src/install/chunker.cpp once; run
this again only to check that table.
"""
import hashlib

values = [int.from_bytes(hashlib.md5(bytes([i]) * 64).digest()[:8], "big") for i in range(256)]
for row in range(0, 256, 4):
    print("    " + " ".join(f"0x{v:016x}," for v in values[row:row + 4]))
