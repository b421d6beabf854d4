#!/usr/bin/python3
"""An independent reader and writer of the encrypted backup format, for the tests.

  backup_format.py read  <file> <password> <output>   exit 3: the tag does not verify
  backup_format.py write <image> <output> <password> <m_kib> <t> <p>
"""
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"BKHBAK01"


def key(password, salt, m, t, p):
    return hash_secret_raw(password.encode(), salt, time_cost=t, memory_cost=m, parallelism=p,
                           hash_len=32, type=Type.ID, version=19)


def read(path, password, output):
    data = open(path, "rb").read()
    if len(data) < 64 or data[:8] != MAGIC:
        return 2
    m, t, p = struct.unpack(">III", data[8:20])
    salt, nonce = data[20:36], data[36:48]
    try:
        image = AESGCM(key(password, salt, m, t, p)).decrypt(nonce, data[48:], data[:48])
    except InvalidTag:
        return 3
    open(output, "wb").write(image)
    return 0


def write(image_path, output, password, m, t, p):
    import os
    salt, nonce = os.urandom(16), os.urandom(12)
    header = MAGIC + struct.pack(">III", m, t, p) + salt + nonce
    body = AESGCM(key(password, salt, m, t, p)).encrypt(nonce, open(image_path, "rb").read(), header)
    open(output, "wb").write(header + body)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "read":
        sys.exit(read(sys.argv[2], sys.argv[3], sys.argv[4]))
    sys.exit(write(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])))
