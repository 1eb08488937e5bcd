"""An independent client of dastrin's local API on Debian's gRPC for Python.

Usage: local_api_client.py STUB_DIR ADDRESS EXPECTED
Calls one operation of each of the five services with stubs generated from proto/ and prints one
line per call: "<path> <status code name>". EXPECTED is one status code name for every call, or one per
call in call order, separated by commas. Exits 0 when every call ended as expected.
"""
import sys

stub_dir, address = sys.argv[1], sys.argv[2]
expected = sys.argv[3].split(",")
sys.path.insert(0, stub_dir)

import grpc  # noqa: E402

import cert_pb2  # noqa: E402
import cert_pb2_grpc  # noqa: E402
import setting_pb2_grpc  # noqa: E402
import share_cert_pb2_grpc  # noqa: E402
import sign_pb2  # noqa: E402
import sign_pb2_grpc  # noqa: E402
import sign_rule_pb2_grpc  # noqa: E402
import utils_pb2  # noqa: E402


def call(index, path, fn):
    try:
        reply = fn()
        if hasattr(reply, "__iter__") and not hasattr(reply, "ListFields"):
            list(reply)
        code = grpc.StatusCode.OK
    except grpc.RpcError as e:
        code = e.code()
    print(path, code.name, flush=True)
    return code.name == expected[index if len(expected) > 1 else 0]


# Loopback only: never through a proxy the environment may name.
channel = grpc.insecure_channel(address, options=[("grpc.enable_http_proxy", 0)])
grpc.channel_ready_future(channel).result(timeout=20)
calls = [
    ("/drpc.DastrinCertService/GetCertList",
     lambda: cert_pb2_grpc.DastrinCertServiceStub(channel).GetCertList(
         cert_pb2.GetCertListReq(refresh=True), timeout=20)),
    ("/drpc.DastrinSettingService/GetLanguage",
     lambda: setting_pb2_grpc.DastrinSettingServiceStub(channel).GetLanguage(
         utils_pb2.EmptyRequest(), timeout=20)),
    ("/drpc.DastrinShareCertService/GetShareCertList",
     lambda: share_cert_pb2_grpc.DastrinShareCertServiceStub(channel).GetShareCertList(
         utils_pb2.Paging(page=1, pagesize=10), timeout=20)),
    ("/drpc.DastrinSignRuleService/GetSignRuleList",
     lambda: sign_rule_pb2_grpc.DastrinSignRuleServiceStub(channel).GetSignRuleList(
         utils_pb2.Paging(), timeout=20)),
    ("/drpc.DastrinSignService/Sign",
     lambda: sign_pb2_grpc.DastrinSignServiceStub(channel).Sign(
         sign_pb2.SignReq(file_name="a.exe", sign_mode=sign_pb2.SHA2Sign), timeout=20)),
]
ok = all([call(i, path, fn) for i, (path, fn) in enumerate(calls)])
sys.exit(0 if ok else 1)
