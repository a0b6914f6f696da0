"""A small host of the agent protocol, version 2, written only from
docs/AGENT-PROTOCOL.md with python-spake2, python-cryptography and the node
ML-KEM peer. It connects, runs the handshake and exchanges frames.

usage: host.py PORT PASSWORD_HEX MODE NODE_PEER_MJS
MODE:
  echo        handshake, then send frames and expect each payload back
              reversed; prints "ok"
  wrong       handshake with this password, which the agent's confirmation
              shows to be wrong; closes; prints "rejected" when it does not match
  badconfirm  handshake, but send 32 bytes that are not the host confirmation
  v1          send a version-1 head and print what comes back, in hex
"""
import hashlib
import socket
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from spake2 import SPAKE2_A

ID_HOST = b"quorlin-host"
ID_AGENT = b"quorlin-agent"
PREFIX = b"quorlin-agent v2 "
LABELS = [b"host->agent key", b"agent->host key", b"host confirm", b"agent confirm"]


class Kem:
    def __init__(self, mjs):
        self.p = subprocess.Popen(["node", mjs], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def read_exact(s, n):
    b = b""
    while len(b) < n:
        chunk = s.recv(n - len(b))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(b), n))
        b += chunk
    return b


def derive(ikm, transcript):
    salt = hashlib.sha256(transcript).digest()
    return [HKDF(hashes.SHA256(), 32, salt, PREFIX + label).derive(ikm) for label in LABELS]


class Frames:
    def __init__(self, s, send_key, recv_key):
        self.s, self.send_aead, self.recv_aead = s, ChaCha20Poly1305(send_key), ChaCha20Poly1305(recv_key)
        self.send_n = self.recv_n = 0

    def send(self, payload):
        n = struct.pack("<I", len(payload) + 16)
        nonce = struct.pack("<Q", self.send_n) + b"\0" * 4
        self.send_n += 1
        self.s.sendall(n + self.send_aead.encrypt(nonce, payload, n))

    def recv(self):
        n = read_exact(self.s, 4)
        body = read_exact(self.s, struct.unpack("<I", n)[0])
        nonce = struct.pack("<Q", self.recv_n) + b"\0" * 4
        self.recv_n += 1
        return self.recv_aead.decrypt(nonce, body, n)


def handshake(s, password, kem, confirm_ok=True):
    head = b"QRLN" + bytes([2]) + struct.pack("<I", 0x1234)
    spake = SPAKE2_A(password, idA=ID_HOST, idB=ID_AGENT)
    msg_a = spake.start()
    ek, dk = kem.ask("keygen_random")
    body = msg_a + bytes.fromhex(ek)
    s.sendall(head + body)
    msg2 = read_exact(s, 1162)
    hello, agent_confirm = msg2[:1130], msg2[1130:]
    assert hello[:5] == b"QRLN\x02", hello[:5]
    flags = struct.unpack("<I", hello[5:9])[0]
    msg_b, ct = hello[9:42], hello[42:1130]
    spake_key = spake.finish(msg_b)
    (kem_secret,) = kem.ask("decaps " + ct.hex() + " " + dk)
    keys = derive(spake_key + bytes.fromhex(kem_secret), head + body + hello)
    if keys[3] != agent_confirm:
        return None, flags
    s.sendall(keys[2] if confirm_ok else bytes(32))
    return Frames(s, keys[0], keys[1]), flags


def main():
    port, password, mode, mjs = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3], sys.argv[4]
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(60)
    if mode == "v1":
        s.sendall(b"QRLN" + bytes([1]) + struct.pack("<I", 0))
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        print(got.hex())
        return
    kem = Kem(mjs)
    try:
        frames, flags = handshake(s, password, kem, confirm_ok=(mode != "badconfirm"))
    finally:
        kem.close()
    if frames is None:
        s.close()
        print("rejected")
        return
    if mode == "badconfirm":
        print("sent")
        s.close()
        return
    payloads = [b"", b"x", bytes(range(256)) * 40, b"\xff" * 2097152]
    for p in payloads:
        frames.send(p)
        assert frames.recv() == p[::-1], "echo mismatch"
    print("ok flags=%d frames=%d/%d" % (flags, frames.send_n, frames.recv_n))
    s.close()


main()
