"""A client of the pellion protocol on Debian's gRPC for Python (/usr/bin/python3), independent of our C++
code: the tests of pellion-stub use it, and tests of programs that talk to pellion use it to play the other
side (a certificate's owner answering signing requests, a sharing operator).

As a module:
    pb, rpc = load_stubs(PROTO_DIR)                      # generated with grpc_tools into a temporary folder
    op = Operator.from_state(STATE, "operator")          # operator.p12 / .pass of pellion-stub's state
    client = Client("127.0.0.1:PORT", pb, rpc)
    client.call("GetCerts", pb.GetCertsReq(header=op.header(pb)))

From the command line (for C++ tests), with --proto DIR --server HOST:PORT --state STATE:
    share  --owner operator2 --to operator --credential shared
        the owner shares the credential's certificate (STATE/shared.p12) and the recipient redeems the token;
        prints the certificate's thumbprint.
    redeem --to operator --token TOKEN
        the recipient redeems a share token that another program got.
    install --name NAME
        installs a new operator with the stub's reusable installation token (a fresh RSA key and a request
        in NAME); writes STATE/NAME.p12, NAME.pass and NAME.sha1 and prints the thumbprint.
    owner  --as operator2 --credential shared [--refuse REASON | --silent | --bad] [--count N] [--seconds S]
        polls GetCommands as that operator and answers each SIGN_START: signs the digest with the
        credential's key (default), refuses with REASON, signs wrongly (--bad), or stays silent. Prints one
        line per request, "answered <event_id> <hash_algo> <file_name>", and ends after N requests or S seconds.
"""
import argparse
import atexit
import base64
import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile
import time

import grpc
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils
from cryptography.hazmat.primitives.serialization import pkcs12

_HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256}


def load_stubs(proto_dir, out_dir=None):
    """pellion_pb2 and pellion_pb2_grpc generated from PROTO_DIR/pellion.proto."""
    from grpc_tools import protoc

    if out_dir is None:
        out_dir = tempfile.mkdtemp(prefix="pellion-py-")
        atexit.register(shutil.rmtree, out_dir, True)
    rc = protoc.main(["protoc", "-I" + proto_dir, "--python_out=" + out_dir, "--grpc_python_out=" + out_dir,
                      os.path.join(proto_dir, "pellion.proto")])
    if rc != 0:
        raise RuntimeError("grpc_tools.protoc failed for " + proto_dir)
    if out_dir not in sys.path:
        sys.path.insert(0, out_dir)
    import pellion_pb2
    import pellion_pb2_grpc
    return pellion_pb2, pellion_pb2_grpc


def big_endian64(value):
    return struct.pack(">Q", value)


class Credential:
    """A key and its certificate from a PKCS#12 file with its password file beside it (STEM.p12, STEM.pass)."""

    def __init__(self, key, cert, chain=()):
        self.key = key
        self.cert = cert
        self.chain = list(chain)
        self.sha1 = cert.fingerprint(hashes.SHA1()).hex().upper()
        names = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        self.name = names[0].value if names else ""

    @classmethod
    def from_state(cls, state, stem):
        with open(os.path.join(state, stem + ".p12"), "rb") as f:
            data = f.read()
        with open(os.path.join(state, stem + ".pass")) as f:
            password = f.read().strip().encode()
        key, cert, chain = pkcs12.load_key_and_certificates(data, password)
        return cls(key, cert, chain or ())

    def sign(self, data, algo=hashes.SHA256):
        """RSASSA-PKCS1-v1_5 of DATA hashed with ALGO, big-endian."""
        return self.key.sign(data, padding.PKCS1v15(), algo())

    def sign_digest(self, digest, hash_algo):
        """What the owner's agent does with a SIGN_START: PKCS#1 v1.5 over the ready digest."""
        return self.key.sign(digest, padding.PKCS1v15(), utils.Prehashed(_HASHES[hash_algo]()))

    def chain_pem(self):
        return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in [self.cert] + self.chain)


class Operator(Credential):
    """An operator credential and the two headers it makes."""

    def header(self, pb, timestamp=None, lang=""):
        """A desktop service's header: the signature covers the timestamp as 8 bytes, most significant first."""
        ts = int(time.time()) if timestamp is None else timestamp
        return pb.Header(version=1, operator_sha1=self.sha1, signature=self.sign(big_endian64(ts)), timestamp=ts,
                         lang=lang)

    def sign_start_header(self, pb, signed_data, timestamp=None, lang=""):
        """The command-line program's SignStart header: the signature covers signed_data."""
        ts = int(time.time()) if timestamp is None else timestamp
        return pb.Header(version=1, operator_sha1=self.sha1, signature=self.sign(signed_data), timestamp=ts,
                         lang=lang)


class Client:
    def __init__(self, address, pb, rpc):
        # Loopback only: never through a proxy the environment may name.
        self.channel = grpc.insecure_channel(address, options=[
            ("grpc.enable_http_proxy", 0),
            ("grpc.max_send_message_length", 10 << 20),
            ("grpc.max_receive_message_length", 10 << 20)])
        self.pb = pb
        self.stub = rpc.PellionStub(self.channel)

    def call(self, method, request, timeout=20):
        return getattr(self.stub, method)(request, timeout=timeout)

    def close(self):
        self.channel.close()

    def share(self, owner, credential, recipient, months=1):
        """The owner shares the credential's certificate with the recipient, who redeems the token."""
        pb = self.pb
        header = owner.header(pb)
        algo = credential.cert.signature_hash_algorithm
        proof = credential.sign(big_endian64(header.timestamp), type(algo))
        token = self.call("ShareCert", pb.ShareCertReq(header=header, operator_name=recipient.name, validity=months,
                                                       cert_pem=credential.chain_pem(), signature=proof)).token
        self.call("UnionOperator", pb.UnionOperatorReq(header=recipient.header(pb), cert_hash=recipient.sha1,
                                                       token=token))
        return token

    def answer(self, owner, credential, command, decision="approve",
               reason="Reason: The other side did not agree to sign"):
        """Answers one SIGN_START as the owner: approve, refuse, or bad (a signature of other bytes)."""
        pb = self.pb
        package = json.loads(command.content)
        digest = base64.b64decode(package["signature"], validate=True)
        req = pb.SignDoneReq(header=owner.header(pb), event_id=command.event_id)
        if decision == "refuse":
            req.reason = reason
        elif decision == "bad":
            req.signature = credential.sign_digest(hashlib.new(package["hash_algo"], b"other").digest(),
                                                   package["hash_algo"])
        else:
            req.signature = credential.sign_digest(digest, package["hash_algo"])
        return self.call("SignDone", req)


def install(client, state, name):
    """A new operator through InstallOperator with the stub's installation token, saved in the state folder."""
    pb = client.pb
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    csr = x509.CertificateSigningRequestBuilder().subject_name(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])).sign(key, hashes.SHA256())
    with open(os.path.join(state, "install-token")) as f:
        token = f.read().strip()
    reply = client.call("InstallOperator", pb.InstallOperatorReq(header=pb.Header(version=1), token=token,
                                                                  csr_pem=csr.public_bytes(serialization.Encoding.PEM)))
    cert = x509.load_pem_x509_certificate(reply.cert_pem)
    password = os.urandom(12).hex()
    data = pkcs12.serialize_key_and_certificates(name.encode(), key, cert, None,
                                                 serialization.BestAvailableEncryption(password.encode()))
    sha1 = cert.fingerprint(hashes.SHA1()).hex().upper()
    for ext, content in ((".p12", data), (".pass", (password + "\n").encode()), (".sha1", (sha1 + "\n").encode())):
        path = os.path.join(state, name + ext)
        with open(os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(content)
        os.replace(path + ".tmp", path)
    return sha1


def _main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["share", "owner", "install", "redeem"])
    ap.add_argument("--proto", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--name")
    ap.add_argument("--owner", default="operator2")
    ap.add_argument("--to", default="operator")
    ap.add_argument("--as", dest="as_", default="operator2")
    ap.add_argument("--credential", default="shared")
    ap.add_argument("--refuse")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--bad", action="store_true")
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--token")
    a = ap.parse_args()
    pb, rpc = load_stubs(a.proto)
    client = Client(a.server, pb, rpc)
    if a.command == "install":
        print(install(client, a.state, a.name), flush=True)
        return 0
    if a.command == "redeem":
        recipient = Operator.from_state(a.state, a.to)
        client.call("UnionOperator", pb.UnionOperatorReq(header=recipient.header(pb), cert_hash=recipient.sha1,
                                                         token=a.token))
        return 0
    credential = Credential.from_state(a.state, a.credential)
    if a.command == "share":
        client.share(Operator.from_state(a.state, a.owner), credential, Operator.from_state(a.state, a.to))
        print(credential.sha1, flush=True)
        return 0
    owner = Operator.from_state(a.state, a.as_)
    decision = "refuse" if a.refuse else "bad" if a.bad else "silent" if a.silent else "approve"
    print("polling as " + owner.sha1, flush=True)
    end = time.monotonic() + a.seconds
    answered = 0
    while time.monotonic() < end and (a.count == 0 or answered < a.count):
        reply = client.call("GetCommands", pb.GetCommandsReq(header=owner.header(pb)), timeout=30)
        for c in reply.commands:
            if c.command != pb.SIGN_START:
                continue
            package = json.loads(c.content)
            if decision != "silent":
                try:
                    client.answer(owner, credential, c, decision, a.refuse or "")
                except grpc.RpcError as e:
                    print("SignDone failed: %s %s" % (e.code().name, e.details()), flush=True)
            answered += 1
            print("answered %s %s %s" % (c.event_id, package["hash_algo"], package["file_name"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(_main())
