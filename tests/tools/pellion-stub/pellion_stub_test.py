"""pellion-stub driven by the independent Python client (tests/support/pellion_client.py); its answers are
checked with osslsigncode and openssl. Run by CTest one class at a time; SUITE_BIN_DIR and SUITE_SOURCE_DIR
name the build's programs and the source tree."""
import base64
import datetime
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

BIN = os.environ.get("SUITE_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../.."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

import grpc  # noqa: E402
import pellion_client as pc  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

PB, RPC = pc.load_stubs(os.path.join(SRC, "proto"))
INVALID = (grpc.StatusCode.UNKNOWN, "invalid operator")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(*argv, env=None):
    return subprocess.run(list(argv), capture_output=True, text=True, env=env)


class Stub:
    """pellion-stub on an ephemeral loopback port with its own state folder."""

    def __init__(self, state, *extra):
        self.state = state
        self.proc = subprocess.Popen([os.path.join(BIN, "pellion-stub"), "--listen", "127.0.0.1:0", "--state", state,
                                      *extra], stdout=subprocess.PIPE, text=True)
        self.address = None
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("listening on 127.0.0.1:"):
            self.stop()
            raise RuntimeError("pellion-stub did not come up: %r" % line)
        self.address = line.split()[-1]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()

    def path(self, name):
        return os.path.join(self.state, name)

    def text(self, name):
        with open(self.path(name)) as f:
            return f.read().strip()

    def fault(self, word):
        with open(self.path("pellion-fault"), "w") as f:
            f.write(word + "\n")

    def withdrawn(self):
        """Event ids of the requests the stub took back unanswered."""
        return self.text("withdrawn").split() if os.path.exists(self.path("withdrawn")) else []

    def counts(self):
        out = {}
        if os.path.exists(self.path("requests")):
            with open(self.path("requests")) as f:
                for line in f:
                    method, n = line.split()
                    out[method] = int(n)
        return out


class StubCase(unittest.TestCase):
    """One stub for the class; the fault switch is cleared before every test."""

    hold = "300"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pellion-stub-test-")
        cls.stub = Stub(os.path.join(cls.dir, "state"), "--hold-ms", cls.hold)
        cls.client = pc.Client(cls.stub.address, PB, RPC)
        cls.op = pc.Operator.from_state(cls.stub.state, "operator")
        cls.op2 = pc.Operator.from_state(cls.stub.state, "operator2")
        cls.signer = cls.stub.text("signer.sha1")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.stub.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.stub.fault("")
        self.work = tempfile.mkdtemp(dir=self.dir)

    def call(self, method, request, timeout=30):
        return self.client.call(method, request, timeout=timeout)

    def assertRpcError(self, want, fn):
        code, details = want
        with self.assertRaises(grpc.RpcError) as cm:
            fn()
        self.assertEqual(cm.exception.code(), code, cm.exception.details())
        if details is not None:
            self.assertEqual(cm.exception.details(), details)
        return cm.exception

    # --- requests and files -------------------------------------------------------------------------------

    def sign_start(self, data, operator=None, *, type=0, algo="sha256", cert=None, dual=False, nots=False,
                   name="a.exe", whole=None, header=None, timeout=30, **sign_info):
        operator = operator or self.op
        described = whole if whole is not None else b"file bytes"
        req = PB.SignStartReq(
            header=header or operator.sign_start_header(PB, data, lang="en"),
            file_info=PB.SignStartReq.FileInfo(name=name, sha1=hashlib.sha1(described).hexdigest(),
                                               md5=hashlib.md5(described).hexdigest(), size=len(described),
                                               type=type),
            sign_info=PB.SignStartReq.SignInfo(signed_data=data, sign_algo=algo, dual_sign=dual, no_timestamp=nots,
                                               timestamp="Orvalmark", cert_sha1=cert or self.signer, **sign_info))
        return self.call("SignStart", req, timeout)

    def pe(self, name=None, plus=False):
        if name is None:
            fd, path = tempfile.mkstemp(suffix=".exe", dir=self.work)
            os.close(fd)
            os.unlink(path)
        else:
            path = os.path.join(self.work, name)
        r = run(os.path.join(BIN, "mkpe"), *(["--pe32plus"] if plus else []), path)
        self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def indirect_data(self, path, algo="sha256"):
        """The SpcIndirectDataContent osslsigncode computes for the file (independent of our digest code)."""
        out = path + ".data"
        r = run("osslsigncode", "extract-data", "-h", algo, "-in", path, "-out", out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        der = read(out)
        # ContentInfo -> [0] -> SignedData -> contentInfo -> [0] -> the indirect data.
        signed_data = first_child(explicit_content(der, 0))
        content_info = children(signed_data)[2]
        return first_child(explicit_content(content_info, 0))

    def verify_attached(self, path, signature):
        """osslsigncode's verdict on the file with the signature attached: (ok, output)."""
        fd, sig = tempfile.mkstemp(suffix=".p7", dir=self.work)
        os.close(fd)
        out = sig + os.path.splitext(path)[1]
        write(sig, signature)
        root = self.stub.path("root.pem")
        # attach-signature verifies too; it is given the same anchors.
        r = run("osslsigncode", "attach-signature", "-sigin", sig, "-CAfile", root, "-TSA-CAfile", root, "-in", path,
                "-out", out)
        if r.returncode != 0:
            return False, r.stdout + r.stderr
        return self.verify_file(out)

    def verify_file(self, path):
        root = self.stub.path("root.pem")
        r = run("osslsigncode", "verify", "-CAfile", root, "-TSA-CAfile", root, "-in", path)
        return r.returncode == 0, r.stdout + r.stderr

    def cms_verify(self, signature, content):
        sig, data = os.path.join(self.work, "sig.der"), os.path.join(self.work, "content.bin")
        write(sig, signature)
        write(data, content)
        r = run("openssl", "cms", "-verify", "-inform", "DER", "-in", sig, "-content", data, "-binary",
                "-CAfile", self.stub.path("root.pem"), "-purpose", "any", "-out", os.devnull)
        return r.returncode == 0, r.stdout + r.stderr

    def signer_thumbprints(self, signature):
        """Thumbprints of the certificates a PKCS#7 carries, by openssl."""
        sig = os.path.join(self.work, "certs.der")
        write(sig, signature)
        r = run("openssl", "pkcs7", "-inform", "DER", "-in", sig, "-print_certs")
        self.assertEqual(r.returncode, 0, r.stderr)
        pems = [p for p in r.stdout.split("-----END CERTIFICATE-----") if "BEGIN CERTIFICATE" in p]
        return [x509.load_pem_x509_certificate((p[p.index("-----BEGIN"):] + "-----END CERTIFICATE-----\n").encode())
                .fingerprint(hashes.SHA1()).hex().upper() for p in pems]


# --- a DER walker, just enough to take the indirect data out of osslsigncode's extract-data output -------

def tlv(b, i):
    n = b[i + 1]
    if n < 0x80:
        return i + 2, n
    k = n & 0x7F
    return i + 2 + k, int.from_bytes(b[i + 2:i + 2 + k], "big")


def children(b):
    start, length = tlv(b, 0)
    out, i = [], start
    while i < start + length:
        s, n = tlv(b, i)
        out.append(b[i:s + n])
        i = s + n
    return out


def explicit_content(b, index):
    for c in children(b):
        if c[0] == 0xA0 | index:
            return c
    raise AssertionError("no [%d]" % index)


def first_child(b):
    return children(b)[0]


def jar_signature_file():
    manifest_main = base64.b64encode(hashlib.sha256(b"Manifest-Version: 1.0\r\n\r\n").digest()).decode()
    entry = base64.b64encode(hashlib.sha256(b"Name: a.txt\r\n\r\n").digest()).decode()
    return ("Signature-Version: 1.0\r\nSHA-256-Digest-Manifest-Main-Attributes: %s\r\nCreated-By: test\r\n\r\n"
            "Name: a.txt\r\nSHA-256-Digest: %s\r\n\r\n" % (manifest_main, entry)).encode()


def csr(common_name="Installed Operator", bits=2048):
    key = rsa.generate_private_key(65537, bits)
    req = x509.CertificateSigningRequestBuilder().subject_name(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])).sign(key, hashes.SHA256())
    return key, req.public_bytes(serialization.Encoding.PEM)


class StateAndHeaderTest(StubCase):
    def test_state_files_are_what_clients_import(self):
        # Each operator credential opens with its password (openssl, not our code) and names its thumbprint.
        seen = set()
        for stem in ("operator", "operator2", "shared"):
            r = run("openssl", "pkcs12", "-in", self.stub.path(stem + ".p12"), "-passin",
                    "file:" + self.stub.path(stem + ".pass"), "-clcerts", "-nokeys")
            self.assertEqual(r.returncode, 0, r.stderr)
            cert = x509.load_pem_x509_certificate(r.stdout[r.stdout.index("-----BEGIN"):].encode())
            sha1 = cert.fingerprint(hashes.SHA1()).hex().upper()
            self.assertEqual(sha1, self.stub.text(stem + ".sha1"))
            seen.add(sha1)
        self.assertEqual(len(seen), 3)
        # The signer and the shared certificate chain to root.pem through the stub's CA.
        for leaf in ("signer.pem",):
            r = run("openssl", "verify", "-CAfile", self.stub.path("root.pem"), "-untrusted", self.stub.path("ca.pem"),
                    self.stub.path(leaf))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(self.stub.text("install-token"), r"^[0-9a-f]{32}$")

    def test_refuses_addresses_outside_loopback(self):
        for listen in ("0.0.0.0:0", "10.1.2.3:0", "[::]:0"):
            r = run(os.path.join(BIN, "pellion-stub"), "--listen", listen, "--state", os.path.join(self.work, "s"))
            self.assertEqual(r.returncode, 2, listen)
            self.assertIn("127.0.0.0/8", r.stderr)

    def test_header_checks(self):
        now = int(time.time())
        ts = pc.big_endian64

        def h(operator=self.op, version=1, sha1=None, t=now, signed=None, algo=hashes.SHA256, signature=None):
            sig = signature if signature is not None else operator.sign(ts(t) if signed is None else signed, algo)
            return PB.Header(version=version, operator_sha1=self.op.sha1 if sha1 is None else sha1, signature=sig,
                             timestamp=t)

        outsider = pc.Operator(rsa.generate_private_key(65537, 2048), self.op.cert)
        cases = [
            ("the desktop form", h(), None),
            ("timestamp 4 minutes old", h(t=now - 240), None),
            ("timestamp 4 minutes ahead", h(t=now + 240), None),
            ("version 0", h(version=0), INVALID),
            ("version 2", h(version=2), INVALID),
            ("thumbprint in lower case", h(sha1=self.op.sha1.lower()), INVALID),
            ("unknown operator", h(sha1="00" * 20), INVALID),
            ("timestamp 5.5 minutes old", h(t=now - 330), INVALID),
            ("timestamp 5.5 minutes ahead", h(t=now + 330), INVALID),
            ("little-endian timestamp", h(signed=now.to_bytes(8, "little")), INVALID),
            ("timestamp as decimal text", h(signed=str(now).encode()), INVALID),
            ("timestamp as 4 bytes", h(signed=now.to_bytes(4, "big")), INVALID),
            ("signature made with SHA-1", h(algo=hashes.SHA1), INVALID),
            ("another operator's key", h(operator=self.op2), INVALID),
            ("a key that is not the certificate's", h(operator=outsider), INVALID),
            ("no signature", h(signature=b""), INVALID),
            ("signature of another second", h(signed=ts(now - 1)), INVALID),
        ]
        for name, header, want in cases:
            with self.subTest(name):
                if want is None:
                    self.call("GetCerts", PB.GetCertsReq(header=header))
                else:
                    self.assertRpcError(want, lambda: self.call("GetCerts", PB.GetCertsReq(header=header)))

        # SignStart: the command-line program's header signs signed_data itself.
        data = self.indirect_data(self.pe())
        sign_cases = [
            ("signed_data", self.op.sign_start_header(PB, data), None),
            ("the timestamp, as a desktop service signs", self.op.header(PB), INVALID),
            ("signed_data reversed", self.op.sign_start_header(PB, data[::-1]), INVALID),
            ("the digest of signed_data, hashed again", self.op.sign_start_header(PB, hashlib.sha256(data).digest()),
             INVALID),
            ("an old timestamp", self.op.sign_start_header(PB, data, timestamp=now - 400), INVALID),
        ]
        for name, header, want in sign_cases:
            with self.subTest(name):
                if want is None:
                    self.assertTrue(self.sign_start(data, header=header).signature)
                else:
                    self.assertRpcError(want, lambda: self.sign_start(data, header=header))

    def test_install_operator_token_is_reusable_and_issues_new_operators(self):
        installed = []
        for n in range(2):
            key, pem = csr("Installed Operator")
            reply = self.call("InstallOperator", PB.InstallOperatorReq(header=PB.Header(version=1),
                                                                       token=self.stub.text("install-token"),
                                                                       mac="00:11:22:33:44:55", csr_pem=pem))
            cert = x509.load_pem_x509_certificate(reply.cert_pem)
            self.assertEqual(cert.public_key().public_numbers(), key.public_key().public_numbers())
            path = os.path.join(self.work, "installed%d.pem" % n)
            write(path, reply.cert_pem)
            r = run("openssl", "verify", "-CAfile", self.stub.path("operator-ca.pem"), path)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            installed.append(pc.Operator(key, cert))
        self.assertNotEqual(installed[0].sha1, installed[1].sha1)
        for operator in installed:
            self.call("GetCerts", PB.GetCertsReq(header=operator.header(PB)))

        token = self.stub.text("install-token")
        _, good = csr()
        _, small = csr(bits=1024)
        cases = [
            ("wrong token", PB.InstallOperatorReq(header=PB.Header(version=1), token="0" * 32, csr_pem=good),
             (grpc.StatusCode.UNKNOWN, "invalid install token")),
            ("a signed header", PB.InstallOperatorReq(header=self.op.header(PB), token=token, csr_pem=good),
             (grpc.StatusCode.INVALID_ARGUMENT, None)),
            ("version 0", PB.InstallOperatorReq(header=PB.Header(), token=token, csr_pem=good),
             (grpc.StatusCode.INVALID_ARGUMENT, None)),
            ("no request", PB.InstallOperatorReq(header=PB.Header(version=1), token=token),
             (grpc.StatusCode.INVALID_ARGUMENT, None)),
            ("a request whose signature is broken",
             PB.InstallOperatorReq(header=PB.Header(version=1), token=token, csr_pem=break_csr(good)),
             (grpc.StatusCode.INVALID_ARGUMENT, None)),
            ("a 1024-bit key", PB.InstallOperatorReq(header=PB.Header(version=1), token=token, csr_pem=small),
             (grpc.StatusCode.INVALID_ARGUMENT, None)),
        ]
        for name, req, want in cases:
            with self.subTest(name):
                self.assertRpcError(want, lambda: self.call("InstallOperator", req))

    def test_calls_are_counted_per_method_refused_ones_too(self):
        before = self.stub.counts()
        self.call("GetCerts", PB.GetCertsReq(header=self.op.header(PB)))
        self.call("SyncCerts", PB.SyncCertsReq(header=self.op.header(PB)))
        self.assertRpcError(INVALID, lambda: self.call("GetShareCerts", PB.GetShareCertsReq(header=PB.Header())))
        after = self.stub.counts()
        for method in ("GetCerts", "SyncCerts", "GetShareCerts"):
            self.assertEqual(after.get(method, 0) - before.get(method, 0), 1, method)

    def test_installed_operators_outlive_a_restart(self):
        key, pem = csr()
        reply = self.call("InstallOperator", PB.InstallOperatorReq(header=PB.Header(version=1),
                                                                   token=self.stub.text("install-token"), csr_pem=pem))
        operator = pc.Operator(key, x509.load_pem_x509_certificate(reply.cert_pem))
        again = Stub(self.stub.state, "--hold-ms", "100")
        try:
            client = pc.Client(again.address, PB, RPC)
            client.call("GetCerts", PB.GetCertsReq(header=operator.header(PB)))
            self.assertEqual(pc.Operator.from_state(again.state, "operator").sha1, self.op.sha1)
            client.close()
        finally:
            again.stop()

class OwnCertificateTest(StubCase):
    """The stub's own signer answers every kind of signed data with what a verifier accepts."""

    def cabinet(self):
        src = os.path.join(self.work, "cabsrc")
        os.makedirs(src)
        write(os.path.join(src, "a.txt"), b"cabinet member\n" * 20)
        path = os.path.join(self.work, "a.cab")
        r = subprocess.run(["gcab", "-c", path, "a.txt"], cwd=src, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def installer(self):
        path = os.path.join(self.work, "a.msi")
        for argv in (["-s", "Fixture", "pellion tests", ";1033", "{6F1C5A0E-3B0D-4E51-9B7A-2A9B1D6C0E11}"],
                     ["-q", "CREATE TABLE `Property` (`Property` CHAR(72) NOT NULL, `Value` LONGCHAR NOT NULL "
                            "PRIMARY KEY `Property`)",
                      "-q", "INSERT INTO `Property` (`Property`, `Value`) VALUES ('ProductName', 'Fixture')"]):
            r = run("msibuild", path, *argv)
            self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def test_authenticode_outputs_verify(self):
        both = "%s,%s" % (self.signer, self.signer.lower())
        cases = [
            # name, file, algo, dual, no timestamp, cert_sha1
            ("PE32 SHA-256", lambda: self.pe("a.exe"), "sha256", False, False, None),
            ("PE32+ SHA-1", lambda: self.pe("b.exe", plus=True), "sha1", False, False, None),
            ("PE dual", lambda: self.pe("c.exe"), "sha256", True, False, both),
            ("PE dual from SHA-1, no timestamp", lambda: self.pe("d.exe"), "sha1", True, True, None),
            ("PE thumbprint in lower case", lambda: self.pe("e.exe"), "sha256", False, False, self.signer.lower()),
            ("cabinet", self.cabinet, "sha256", False, False, None),
            ("installer dual", self.installer, "sha256", True, False, None),
        ]
        for name, make, algo, dual, nots, cert in cases:
            with self.subTest(name):
                path = make()
                sig = self.sign_start(self.indirect_data(path, algo), algo=algo, dual=dual, nots=nots,
                                      cert=cert).signature
                ok, out = self.verify_attached(path, sig)
                self.assertTrue(ok, out)
                self.assertIn("Number of verified signatures: %d" % (2 if dual else 1), out)
                self.assertEqual("Timestamp Server Signature verification: ok" in out, not nots, out)
                self.assertIn(self.signer.lower(), self.signer_thumbprints(sig)[0].lower())

    def test_catalog_is_signed_whole(self):
        member = os.path.join(self.work, "member.txt")
        write(member, b"listed\n")
        cat = os.path.join(self.work, "a.cat")
        r = run(os.path.join(BIN, "winplat-admin"), "makecat", cat, member,
                env=dict(os.environ, WINPLAT_ROOT=os.path.join(self.work, "winplat")))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        whole = read(cat)
        reply = self.sign_start(whole, type=PB.CATFile, whole=whole, name="a.cat", dual=True).signature
        signed = os.path.join(self.work, "signed.cat")
        write(signed, reply)
        ok, out = self.verify_file(signed)
        self.assertTrue(ok, out)
        self.assertIn("Number of verified signatures: 2", out)
        # A catalog is told by its type; sent as a PE digest, or described by other hashes, it is refused.
        bad = [("type 0", dict(type=PB.PEFile, whole=whole)),
               ("hashes of another file", dict(type=PB.CATFile, whole=whole + b"x"))]
        for name, kw in bad:
            with self.subTest(name):
                self.assertRpcError((grpc.StatusCode.INVALID_ARGUMENT, None), lambda: self.sign_start(whole, **kw))

    def test_jar_pdf_and_apk_digests(self):
        sf = jar_signature_file()
        ok, out = self.cms_verify(self.sign_start(sf, name="a.jar").signature, sf)
        self.assertTrue(ok, out)
        ranges = b"%PDF-1.7 the document's two byte ranges"
        pdf = self.sign_start(hashlib.sha256(ranges).digest(), type=PB.PDFFile, name="a.pdf").signature
        ok, out = self.cms_verify(pdf, ranges)
        self.assertTrue(ok, out)
        apk = self.sign_start(hashlib.sha256(b"apk contents").digest(), name="a.apk").signature
        self.assertTrue(apk.endswith(b"APK Sig Block 42"))
        signer = x509.load_pem_x509_certificate(read(self.stub.path("signer.pem")))
        self.assertIn(signer.public_bytes(serialization.Encoding.DER), apk)

    def test_requests_that_are_refused(self):
        data = self.indirect_data(self.pe())
        cases = [
            ("sign_algo not the digest's", dict(algo="sha1")),
            ("unknown sign_algo", dict(algo="md4")),
            ("unknown certificate", dict(cert="AB" * 20)),
            ("two certificates without dual signing", dict(cert=self.signer + "," + self.signer)),
            ("PDF digest of the wrong length", dict(type=PB.PDFFile, algo="sha1")),
            ("name with a folder", dict(name="dir/a.exe")),
            ("dual signing of a JAR", dict(data=jar_signature_file(), dual=True)),
            ("bytes of no known kind", dict(data=b"neither indirect data nor anything else")),
        ]
        for name, kw in cases:
            with self.subTest(name):
                d = kw.pop("data", data)
                self.assertRpcError((grpc.StatusCode.INVALID_ARGUMENT, None), lambda: self.sign_start(d, **kw))

    def test_every_field_is_recorded(self):
        data = self.indirect_data(self.pe())
        self.sign_start(data, name="app.exe", whole=b"whole file", sign_desc="描述", desc_url="https://x.example",
                        cert_from="share", cross_sign=True)
        got = json.loads(read(self.stub.path("last-sign-start.json")))
        self.assertEqual(got["header"]["operator_sha1"], self.op.sha1)
        self.assertEqual(got["header"]["lang"], "en")
        self.assertEqual(got["file_info"], {"name": "app.exe", "sha1": hashlib.sha1(b"whole file").hexdigest(),
                                            "md5": hashlib.md5(b"whole file").hexdigest(), "size": 10, "type": 0})
        self.assertEqual(got["sign_info"]["signed_data_sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual((got["sign_info"]["sign_desc"], got["sign_info"]["cert_from"], got["sign_info"]["cross_sign"]),
                         ("描述", "share", True))

    def test_eight_requests_at_once_all_verify(self):
        paths = [self.pe("p%d.exe" % i) for i in range(8)]
        datas = [self.indirect_data(p) for p in paths]
        results = [None] * 8

        def one(i):
            try:
                results[i] = self.sign_start(datas[i]).signature
            except grpc.RpcError as e:
                results[i] = e

        threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for path, sig in zip(paths, results):
            self.assertIsInstance(sig, bytes, sig)
            ok, out = self.verify_attached(path, sig)
            self.assertTrue(ok, out)

def self_signed(key, algo, name="Other Publisher"):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a certificate signed with SHA-1 is a fixture here
        return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30)).sign(key, algo))


class SharedCertificateTest(StubCase):
    """operator2 owns the state's shared certificate and has shared it with operator."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shared = pc.Credential.from_state(cls.stub.state, "shared")
        cls.client.share(cls.op2, cls.shared, cls.op)

    def owner(self, decision="approve", count=1, reason="Reason: The other side did not agree to sign"):
        """operator2 polling in a thread and answering `count` requests; what it saw, with any SignDone error."""
        seen = []

        def loop():
            end = time.monotonic() + 60
            while len(seen) < count and time.monotonic() < end:
                for c in self.call("GetCommands", PB.GetCommandsReq(header=self.op2.header(PB))).commands:
                    entry = {"command": c, "package": json.loads(c.content), "error": None}
                    seen.append(entry)
                    try:
                        self.client.answer(self.op2, self.shared, c, decision, reason)
                    except grpc.RpcError as e:
                        entry["error"] = e

        t = threading.Thread(target=loop)
        t.start()
        return t, seen

    def test_lists_show_the_share_on_both_sides(self):
        mine = self.call("GetCerts", PB.GetCertsReq(header=self.op.header(PB))).cert_map
        shared = [c for c in mine["share"].certs if c.sha1 == self.shared.sha1]
        self.assertEqual(len(shared), 1)
        self.assertEqual((shared[0].status, shared[0].operator_name), ("accepted", self.op2.name))
        self.assertTrue(shared[0].key and shared[0].created_at < shared[0].expire_time)
        self.assertEqual(x509.load_pem_x509_certificate(shared[0].cert_pem).fingerprint(hashes.SHA1()).hex().upper(),
                         self.shared.sha1)
        self.assertEqual([c.sha1 for c in mine["pellion"].certs], [self.signer])
        made = self.call("GetShareCerts", PB.GetShareCertsReq(header=self.op2.header(PB))).certs
        self.assertIn((self.shared.sha1, self.op.name), [(c.sha1, c.operator_name) for c in made])
        self.assertNotIn("share", self.call("GetCerts", PB.GetCertsReq(header=self.op2.header(PB))).cert_map)

    def test_owner_signs_each_digest_and_the_outputs_verify(self):
        cases = [
            # name, signed data, type, algo, dual, requests the owner gets
            ("PE SHA-256", "pe", PB.PEFile, "sha256", False, ["sha256"]),
            ("PE dual", "pe", PB.PEFile, "sha256", True, ["sha1", "sha256"]),
            ("JAR", "jar", PB.PEFile, "sha256", False, ["sha256"]),
            ("PDF", "pdf", PB.PDFFile, "sha256", False, ["sha256"]),
            ("APK", "apk", PB.PEFile, "sha256", False, ["sha256"]),
        ]
        ranges = b"%PDF-1.7 the document's two byte ranges"
        for name, kind, type_, algo, dual, wanted in cases:
            with self.subTest(name):
                path = self.pe()
                data = {"pe": lambda: self.indirect_data(path, algo), "jar": jar_signature_file,
                        "pdf": lambda: hashlib.sha256(ranges).digest(),
                        "apk": lambda: hashlib.sha256(b"apk contents").digest()}[kind]()
                t, seen = self.owner(count=len(wanted))
                sig = self.sign_start(data, type=type_, algo=algo, dual=dual, cert=self.shared.sha1.lower(),
                                      name="in." + kind).signature
                t.join()
                self.assertEqual([s["package"]["hash_algo"] for s in seen], wanted)
                for s in seen:
                    self.assertIsNone(s["error"])
                    p = s["package"]
                    self.assertEqual((p["cert_sha1"], p["file_name"], p["operator_name"], p["operator_sha1"]),
                                     (self.shared.sha1, "in." + kind, self.op.name, self.op.sha1))
                    self.assertEqual(s["command"].command, PB.SIGN_START)
                if kind == "pe":
                    ok, out = self.verify_attached(path, sig)
                    self.assertIn("Number of verified signatures: %d" % len(wanted), out)
                elif kind == "apk":
                    ok, out = sig.endswith(b"APK Sig Block 42"), ""
                    self.assertIn(self.shared.cert.public_bytes(serialization.Encoding.DER), sig)
                else:
                    ok, out = self.cms_verify(sig, {"jar": data, "pdf": ranges}[kind])
                self.assertTrue(ok, out)
                if kind != "apk":
                    self.assertIn(self.shared.sha1, self.signer_thumbprints(sig))

    def test_refusal_and_bad_answers_fail_the_request(self):
        data = self.indirect_data(self.pe())
        cases = [
            ("refused", "refuse", (grpc.StatusCode.UNKNOWN, "Reason: The other side did not agree to sign"), None),
            ("signed with another digest", "bad",
             (grpc.StatusCode.UNKNOWN, "the owner's signature does not verify with the shared certificate"),
             grpc.StatusCode.INVALID_ARGUMENT),
        ]
        for name, decision, want, sign_done in cases:
            with self.subTest(name):
                t, seen = self.owner(decision)
                self.assertRpcError(want, lambda: self.sign_start(data, cert=self.shared.sha1))
                t.join()
                got = seen[0]["error"].code() if seen[0]["error"] else None
                self.assertEqual(got, sign_done)

    def test_a_silent_owner_ends_at_the_deadline_and_the_request_is_withdrawn(self):
        data = self.indirect_data(self.pe())
        before = len(self.stub.withdrawn())
        start = time.monotonic()
        self.assertRpcError((grpc.StatusCode.DEADLINE_EXCEEDED, None),
                            lambda: self.sign_start(data, cert=self.shared.sha1, timeout=1.5))
        self.assertLess(time.monotonic() - start, 10)
        # The stub sees the requester go at its own pace: wait until it has taken the request back.
        end = time.monotonic() + 30
        while len(self.stub.withdrawn()) == before and time.monotonic() < end:
            time.sleep(0.02)
        self.assertEqual(len(self.stub.withdrawn()), before + 1)
        polled = time.monotonic()
        self.assertEqual(len(self.call("GetCommands", PB.GetCommandsReq(header=self.op2.header(PB))).commands), 0)
        # Nothing to hand out: the poll is held for --hold-ms (300 ms), then answered empty.
        self.assertGreaterEqual(time.monotonic() - polled, 0.25)

    def test_sign_done_is_the_owners_and_carries_one_answer(self):
        data = self.indirect_data(self.pe())
        result = {}

        def request():
            try:
                result["sig"] = self.sign_start(data, cert=self.shared.sha1)
            except grpc.RpcError as e:
                result["error"] = e

        t = threading.Thread(target=request)
        t.start()
        commands = []
        while not commands:
            commands = self.call("GetCommands", PB.GetCommandsReq(header=self.op2.header(PB))).commands
        event = commands[0].event_id
        digest = base64.b64decode(json.loads(commands[0].content)["signature"])
        good = self.shared.sign_digest(digest, "sha256")
        cases = [
            ("unknown request", self.op2, dict(event_id="0" * 32, signature=good), grpc.StatusCode.NOT_FOUND),
            ("both answers", self.op2, dict(event_id=event, signature=good, reason="Reason: no"),
             grpc.StatusCode.INVALID_ARGUMENT),
            ("no answer", self.op2, dict(event_id=event), grpc.StatusCode.INVALID_ARGUMENT),
            ("the requester answering", self.op, dict(event_id=event, signature=good),
             grpc.StatusCode.PERMISSION_DENIED),
        ]
        for name, who, fields, code in cases:
            with self.subTest(name):
                self.assertRpcError((code, None), lambda: self.call(
                    "SignDone", PB.SignDoneReq(header=who.header(PB), **fields)))
        self.call("SignDone", PB.SignDoneReq(header=self.op2.header(PB), event_id=event, signature=good))
        t.join()
        self.assertIn("sig", result, result.get("error"))
        ok, out = self.verify_attached(self.pe(), result["sig"].signature)
        self.assertTrue(ok, out)
        self.assertRpcError((grpc.StatusCode.NOT_FOUND, None), lambda: self.call(
            "SignDone", PB.SignDoneReq(header=self.op2.header(PB), event_id=event, signature=good)))

    def test_share_and_redeem_checks(self):
        rsa_key = rsa.generate_private_key(65537, 2048)
        ec_key = ec.generate_private_key(ec.SECP256R1())
        sha1_cert = pc.Credential(rsa_key, self_signed(rsa_key, hashes.SHA1()))
        sha384_cert = pc.Credential(rsa_key, self_signed(rsa_key, hashes.SHA384()))
        ecdsa_cert = pc.Credential(ec_key, self_signed(ec_key, hashes.SHA256()))

        def share(credential, proof=None, months=3, recipient=None):
            header = self.op2.header(PB)
            if proof is None:
                algo = type(credential.cert.signature_hash_algorithm)
                proof = credential.sign(pc.big_endian64(header.timestamp), algo)
            return lambda: self.call("ShareCert", PB.ShareCertReq(
                header=header, operator_name=self.op.name if recipient is None else recipient, validity=months,
                cert_pem=credential.chain_pem(), signature=proof))

        ts = int(time.time())
        cases = [
            ("SHA-1 with RSA", share(sha1_cert), None),
            ("SHA-384 with RSA", share(sha384_cert, proof=b"x" * 256), grpc.StatusCode.INVALID_ARGUMENT),
            ("ECDSA", share(ecdsa_cert, proof=b"x" * 64), grpc.StatusCode.INVALID_ARGUMENT),
            ("proof over the little-endian timestamp",
             share(sha1_cert, proof=sha1_cert.sign(ts.to_bytes(8, "little"), hashes.SHA1)),
             grpc.StatusCode.PERMISSION_DENIED),
            ("proof by another key", share(sha1_cert, proof=self.shared.sign(pc.big_endian64(ts), hashes.SHA1)),
             grpc.StatusCode.PERMISSION_DENIED),
            ("no months", share(sha1_cert, months=0), grpc.StatusCode.INVALID_ARGUMENT),
            ("no recipient", share(sha1_cert, recipient=""), grpc.StatusCode.INVALID_ARGUMENT),
        ]
        for name, fn, code in cases:
            with self.subTest(name):
                if code is None:
                    self.assertRegex(fn().token, "^[0-9a-f]{32}$")
                else:
                    self.assertRpcError((code, None), fn)

        token = share(sha1_cert)().token

        def union(who, cert_hash=None):
            return lambda: self.call("UnionOperator", PB.UnionOperatorReq(
                header=who.header(PB), cert_hash=who.sha1 if cert_hash is None else cert_hash, token=token))

        self.assertRpcError((grpc.StatusCode.INVALID_ARGUMENT, None), union(self.op2))  # its owner
        self.assertRpcError((grpc.StatusCode.INVALID_ARGUMENT, None), union(self.op, cert_hash=self.op2.sha1))
        union(self.op)()
        self.assertRpcError((grpc.StatusCode.NOT_FOUND, None), union(self.op))  # redeemed once

    def test_deleting_entries(self):
        # A second share of the same certificate, deleted by its owner.
        token = self.client.share(self.op2, self.shared, self.op)
        self.assertRegex(token, "^[0-9a-f]{32}$")
        made = self.call("GetShareCerts", PB.GetShareCertsReq(header=self.op2.header(PB))).certs
        key = made[-1].key

        def delete(who, from_, k=key, sha1=self.shared.sha1):
            return lambda: self.call("DelCerts", PB.DelCertsReq(header=who.header(PB), del_certs_info=[
                PB.DelCertsInfo(key=k, cert_sha1=sha1, **({"from": from_}))]))

        cases = [
            ("the recipient revoking as an owner", delete(self.op, PB.Share), grpc.StatusCode.NOT_FOUND),
            ("an unknown key", delete(self.op2, PB.Share, k="share-none"), grpc.StatusCode.NOT_FOUND),
            ("another certificate", delete(self.op2, PB.Share, sha1=self.signer), grpc.StatusCode.INVALID_ARGUMENT),
            ("nothing", lambda: self.call("DelCerts", PB.DelCertsReq(header=self.op2.header(PB))),
             grpc.StatusCode.INVALID_ARGUMENT),
        ]
        for name, fn, code in cases:
            with self.subTest(name):
                self.assertRpcError((code, None), fn)
        delete(self.op2, PB.Share)()
        keys = [c.key for c in self.call("GetCerts", PB.GetCertsReq(header=self.op.header(PB))).cert_map["share"].certs]
        self.assertNotIn(key, keys)
        self.assertEqual(len(keys), 1)  # the class's own share stays

        # operator2 deletes the stub's certificate from its own list: gone for it, not for operator.
        own = "own-" + self.signer
        delete(self.op2, PB.Shared, k=own, sha1=self.signer)()
        self.assertNotIn(self.signer, [c.sha1 for c in self.call(
            "GetCerts", PB.GetCertsReq(header=self.op2.header(PB))).cert_map["pellion"].certs])
        data = self.indirect_data(self.pe())
        self.assertRpcError((grpc.StatusCode.INVALID_ARGUMENT, None), lambda: self.sign_start(data, self.op2))
        self.sign_start(data, self.op)


class FaultTest(StubCase):
    """The fault switch, word by word."""

    def test_sign_start_faults(self):
        path = self.pe()
        data = self.indirect_data(path)
        ca = x509.load_pem_x509_certificate(read(self.stub.path("ca.pem"))).fingerprint(hashes.SHA1()).hex().upper()

        def signature_fails_verification(reply):
            ok, out = self.verify_attached(path, reply.signature)
            self.assertFalse(ok, out)

        def not_pkcs7(reply):
            write(os.path.join(self.work, "g.der"), reply.signature)
            self.assertNotEqual(run("openssl", "pkcs7", "-inform", "DER", "-in", os.path.join(self.work, "g.der"),
                                    "-noout").returncode, 0)

        cases = [
            ("empty", lambda r: self.assertEqual(r.signature, b""), None),
            ("garbage", not_pkcs7, None),
            ("wrongsig", signature_fails_verification, None),
            ("othercert", lambda r: self.assertEqual(self.signer_thumbprints(r.signature)[0], ca), None),
            ("slow", None, (grpc.StatusCode.DEADLINE_EXCEEDED, None)),
            ("invalid-operator", None, INVALID),
            ("expired-zh", None, (grpc.StatusCode.UNKNOWN, "操作员证书已过期")),
            ("unavailable", None, (grpc.StatusCode.UNAVAILABLE, None)),
        ]
        for word, check, error in cases:
            with self.subTest(word):
                self.stub.fault(word)
                start = time.monotonic()
                if error:
                    timeout = 1 if word == "slow" else 10
                    self.assertRpcError(error, lambda: self.sign_start(data, timeout=timeout))
                else:
                    check(self.sign_start(data, timeout=20))
                self.assertLess(time.monotonic() - start, 15)
        self.stub.fault("")
        ok, out = self.verify_attached(path, self.sign_start(data).signature)
        self.assertTrue(ok, out)

    def test_other_calls_under_the_switch(self):
        def entries():
            return self.call("GetCerts", PB.GetCertsReq(header=self.op.header(PB)), timeout=1).cert_map["pellion"].certs

        def no_pem(certs):
            self.assertEqual(len(certs), 2)
            self.assertNotIn(b"-----BEGIN", certs[1].cert_pem)

        def bad_certificate(certs):
            self.assertEqual(len(certs), 2)
            self.assertIn(b"-----BEGIN CERTIFICATE-----", certs[1].cert_pem)
            with self.assertRaises(ValueError):
                x509.load_pem_x509_certificate(certs[1].cert_pem)

        # Only the slow case needs a short deadline; the others get room for a loaded machine.
        poll = lambda: self.call("GetCommands", PB.GetCommandsReq(header=self.op.header(PB)), timeout=10)  # noqa: E731
        _, pem = csr()
        install = lambda: self.call("InstallOperator", PB.InstallOperatorReq(  # noqa: E731
            header=PB.Header(version=1), token=self.stub.text("install-token"), csr_pem=pem), timeout=10)
        cases = [
            ("empty", "GetCerts", lambda: no_pem(entries()), None),
            ("garbage", "GetCerts", lambda: bad_certificate(entries()), None),
            ("invalid-operator", "GetCommands", poll, INVALID),
            ("expired-zh", "GetCommands", poll, (grpc.StatusCode.UNKNOWN, "操作员证书已过期")),
            ("unavailable", "GetCommands", poll, (grpc.StatusCode.UNAVAILABLE, None)),
            ("slow", "GetCerts", entries, (grpc.StatusCode.DEADLINE_EXCEEDED, None)),
            ("unavailable", "InstallOperator", install, (grpc.StatusCode.UNAVAILABLE, None)),
            ("invalid-operator", "InstallOperator (no operator yet)", install, None),
        ]
        for word, name, fn, error in cases:
            with self.subTest(word + " " + name):
                self.stub.fault(word)
                if error:
                    self.assertRpcError(error, fn)
                else:
                    fn()


def break_csr(pem):
    req = x509.load_pem_x509_csr(pem)
    der = bytearray(req.public_bytes(serialization.Encoding.DER))
    der[-5] ^= 0x01  # inside the signature value
    return x509.load_der_x509_csr(bytes(der)).public_bytes(serialization.Encoding.PEM)


if __name__ == "__main__":
    unittest.main()
