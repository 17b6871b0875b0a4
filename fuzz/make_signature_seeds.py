#!/usr/bin/env python3
"""Crafted seeds of the signature fuzz target: keys and signatures no key
maker writes, each a file named by its SHA-1 as libFuzzer names its inputs.

  make_signature_seeds.py FOLDER

- key files with kPublicKey's ID and a point whose x is small (2, 6, 7, 10,
  2^64): libgcrypt's Ed25519 aborted the program on them;
- key files with points of small order (orders 1, 2, 4 and 8) and encodings
  that are not canonical, each followed by a signature of kPackage forged
  for it without any secret, in both modes (see forged());
- kPublicKey followed by its genuine signatures of kPackage with s replaced
  by s + L (in the signature of the package, of the trusted comment, both).
The names kPublicKey, kPackage and the genuine signatures are those of
fuzz/signature_fuzz.cpp.
"""
import base64
import hashlib
import os
import sys

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)

PUBLIC_KEY = ("untrusted comment: minisign public key BEBFD1F0DE2245F6\n"
              "RWT2RSLe8NG/vvFLZRosAJweqYnNbXgTWgEPPJdAbXEA1g4Mb8qmHyXu\n")
PACKAGE = b"10\r\n16\r\nTYPE=UPGRADE\r\nN\r\n30\r\nSerial\r\nFALSE\r\n1\r\n1\r\n2\r\n3\r\n4\r\n"
GENUINE = [
    ("RUT2RSLe8NG/vi20mEorDMR/XUIrkPKHjGgrCDj/ESouJDaJvJr6yKPvWqA9tBXGNXmzplZVZLL/y3W1ad/wu8Cfmo/A5ADrEgY=",
     "fuzz seed",
     "LqW+Sg1T8ElIV59YXhmVmric3V4HFMB5j9IKVS1NTFrfRa/XU6eSaX0+7KWYaYLryrmZVlFHauHBhTlAOWaOBA=="),
    ("RWT2RSLe8NG/vhikocJfzebOm9QC5O0M11FfDNSMKVd75xpQxKrvxSeKw06Oztz6PdEsAwuMbcMe4KvuAtUNSK6KC19ps/fNtQU=",
     "fuzz seed (legacy)",
     "wbL/Z1RIogFKbdSWTURJlpV4Dvss2fs0CsAak+PuMB/p9DxnnnMV6KAL3aeenN+oxsJKPex+Zk1LGWB2XFhbAw=="),
]
KEY_ID = base64.b64decode(PUBLIC_KEY.split("\n")[1])[2:10]


def square_root(a):
    x = pow(a, (P + 3) // 8, P)
    if (x * x - a) % P:
        x = x * SQRT_M1 % P
    return x if (x * x - a) % P == 0 else None


def point_with_x(x):
    """The encoding of the point with this x (either of its two y)."""
    y = square_root((1 + x * x) * pow(1 - D * x * x, P - 2, P) % P)
    assert y is not None, x
    return (y | (x & 1) << 255).to_bytes(32, "little")


def key_file(point, comment="crafted key"):
    return f"untrusted comment: {comment}\n" + base64.b64encode(b"Ed" + KEY_ID + point).decode() + "\n"


def add(p1, p2):
    (x1, y1), (x2, y2) = p1, p2
    t = D * x1 * x2 * y1 * y2
    return ((x1 * y2 + x2 * y1) * pow(1 + t, P - 2, P) % P, (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P)


def encode(point):
    x, y = point
    return (y | (x & 1) << 255).to_bytes(32, "little")


def base_point():
    y = 4 * pow(5, P - 2, P) % P
    x = square_root((y * y - 1) * pow(D * y * y + 1, P - 2, P) % P)
    return (P - x if x & 1 else x, y)


def forged(a, message):
    """R = [k]B, s = k for the first k that makes h a multiple of 8 before
    and after its reduction mod L: then [h]A is the identity for any A of
    small order, and [s]B - [h]A = R."""
    r = base_point()
    for k in range(1, 2000):
        encoded = encode(r)
        h = int.from_bytes(hashlib.sha512(encoded + a + message).digest(), "little")
        if h % 8 == 0 and h % L % 8 == 0:
            return encoded + k.to_bytes(32, "little")
        r = add(r, base_point())
    raise AssertionError("no k found")


def forged_signature_file(a, prehashed):
    message = hashlib.blake2b(PACKAGE).digest() if prehashed else PACKAGE
    signature = forged(a, message)
    comment = "forged without a secret key"
    global_signature = forged(a, signature + comment.encode())
    algorithm = b"ED" if prehashed else b"Ed"
    return ("untrusted comment: forged\n" + base64.b64encode(algorithm + KEY_ID + signature).decode() + "\n" +
            f"trusted comment: {comment}\n" + base64.b64encode(global_signature).decode() + "\n")


def plus_l(signature64):
    s = int.from_bytes(signature64[32:], "little") + L
    return signature64[:32] + s.to_bytes(32, "little")


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    seeds = []
    for x in (2, 6, 7, 10, 2**64):
        seeds.append(key_file(point_with_x(x), f"x = {x}"))

    order8 = bytes.fromhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")
    small_order = {
        "order 8": order8,
        "order 8, x negative": order8[:31] + bytes([order8[31] | 0x80]),
        "order 8, -y": (P - int.from_bytes(order8, "little")).to_bytes(32, "little"),
        "order 4": bytes(32),
        "order 2": (P - 1).to_bytes(32, "little"),
        "identity": (1).to_bytes(32, "little"),
        "identity, y = p + 1": (P + 1).to_bytes(32, "little"),
        "y = p": P.to_bytes(32, "little"),
    }
    for name, point in small_order.items():
        for prehashed in (True, False):
            seeds.append(key_file(point, name) + forged_signature_file(point, prehashed))

    for line, comment, global_line in GENUINE:
        signature = base64.b64decode(line)
        global_signature = base64.b64decode(global_line)
        for changed_package, changed_comment in ((True, False), (False, True), (True, True)):
            s = signature[:10] + plus_l(signature[10:]) if changed_package else signature
            g = plus_l(global_signature) if changed_comment else global_signature
            seeds.append(PUBLIC_KEY + "untrusted comment: s + L\n" + base64.b64encode(s).decode() + "\n" +
                         f"trusted comment: {comment}\n" + base64.b64encode(g).decode() + "\n")

    for seed in seeds:
        data = seed.encode()
        with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} crafted seeds in {folder}")


if __name__ == "__main__":
    main()
