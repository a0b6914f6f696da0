"""Independent peers for the crypto tests: python-spake2 and the ML-KEM of
python-cryptography. One command a line on standard input, hex arguments
("-" for an empty value); one answer line per command:

  spake2 SIDE PW IDA IDB ENTROPY [INBOUND] -> MSG [KEY]
      SIDE is A or B; ENTROPY (64 bytes) is what the library's random source
      returns, so the message is reproducible; with INBOUND also the key.
  mlkem_ek D Z             -> EK     (key generation from the seed d || z)
  mlkem_decaps D Z CT      -> SS
  mlkem_encaps EK          -> CT SS  (fresh randomness)
  has_mlkem                -> yes | no
  spake2_version           -> the installed python-spake2 version
Failures answer "error NAME".
"""
import sys


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def spake2(side, pw, ida, idb, entropy, inbound=None):
    from spake2 import SPAKE2_A, SPAKE2_B
    cls = SPAKE2_A if side == "A" else SPAKE2_B
    s = cls(unhex(pw), idA=unhex(ida), idB=unhex(idb), entropy_f=lambda n: unhex(entropy)[:n])
    out = [s.start().hex()]
    if inbound is not None:
        out.append(s.finish(unhex(inbound)).hex())
    return out


def mlkem_key(d, z):
    from cryptography.hazmat.primitives.asymmetric import mlkem
    return mlkem.MLKEM768PrivateKey.from_seed_bytes(unhex(d) + unhex(z))


def mlkem_ek(d, z):
    return [mlkem_key(d, z).public_key().public_bytes_raw().hex()]


def mlkem_decaps(d, z, ct):
    return [mlkem_key(d, z).decapsulate(unhex(ct)).hex()]


def mlkem_encaps(ek):
    from cryptography.hazmat.primitives.asymmetric import mlkem
    ss, ct = mlkem.MLKEM768PublicKey.from_public_bytes(unhex(ek)).encapsulate()
    return [ct.hex(), ss.hex()]


def has_mlkem():
    try:
        from cryptography.hazmat.primitives.asymmetric import mlkem
        mlkem.MLKEM768PrivateKey.generate()
        return ["yes"]
    except Exception:
        return ["no"]


def spake2_version():
    import spake2
    return [spake2.__version__]


COMMANDS = {"spake2_version": spake2_version, "spake2": spake2, "mlkem_ek": mlkem_ek, "mlkem_decaps": mlkem_decaps,
            "mlkem_encaps": mlkem_encaps, "has_mlkem": has_mlkem}

for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    try:
        print(" ".join(COMMANDS[parts[0]](*parts[1:])))
    except Exception as e:  # the test reads the failure's name
        print("error " + type(e).__name__)
    sys.stdout.flush()
