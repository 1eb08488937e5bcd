"""Calls operations of dastrin's local API on Debian's gRPC for Python (/usr/bin/python3), independent of our
C++ code, and prints what came back.

Usage: local_api_calls.py --proto DIR --server HOST:PORT CALLS_JSON
CALLS_JSON is a JSON list of {"service": "DastrinCertService", "method": "InstallEVCert", "request": {...}}
with request fields by their proto names. Prints one JSON list, per call {"status": <status code name>,
"details": <status text>, "replies": [every reply message received, each with all its fields]}; the messages
of a stream received before its error are kept. A step {"write": PATH, "text": TEXT} writes a file instead
(through a temporary file and a rename), to change a stand-in's switches between calls; its result is
{"status": "WRITTEN"}.
"""
import argparse
import atexit
import json
import os
import shutil
import sys
import tempfile

import grpc
from google.protobuf import json_format, symbol_database

SCHEMAS = ["utils", "cert", "setting", "share_cert", "sign", "sign_rule"]


def load_stubs(proto_dir):
    from grpc_tools import protoc

    out_dir = tempfile.mkdtemp(prefix="local-api-py-")
    atexit.register(shutil.rmtree, out_dir, True)
    rc = protoc.main(["protoc", "-I" + proto_dir, "--python_out=" + out_dir, "--grpc_python_out=" + out_dir] +
                     [os.path.join(proto_dir, s + ".proto") for s in SCHEMAS])
    if rc != 0:
        raise RuntimeError("grpc_tools.protoc failed for " + proto_dir)
    sys.path.insert(0, out_dir)
    return {s: (__import__(s + "_pb2"), __import__(s + "_pb2_grpc")) for s in SCHEMAS}


def as_dict(msg):
    return json_format.MessageToDict(msg, preserving_proto_field_name=True, including_default_value_fields=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("calls")
    args = parser.parse_args()
    modules = load_stubs(args.proto)
    services = {}
    for pb, rpc in modules.values():
        for name, service in pb.DESCRIPTOR.services_by_name.items():
            services[name] = (service, getattr(rpc, name + "Stub"))

    # Loopback only: never through a proxy the environment may name.
    channel = grpc.insecure_channel(args.server, options=[("grpc.enable_http_proxy", 0)])
    grpc.channel_ready_future(channel).result(timeout=20)
    results = []
    for call in json.loads(args.calls):
        if "write" in call:
            tmp = call["write"] + ".tmp"
            with open(tmp, "w") as f:
                f.write(call["text"])
            os.replace(tmp, call["write"])
            results.append({"status": "WRITTEN", "details": "", "replies": []})
            continue
        descriptor, stub_class = services[call["service"]]
        method = descriptor.methods_by_name[call["method"]]
        request_class = symbol_database.Default().GetSymbol(method.input_type.full_name)
        request = json_format.ParseDict(call.get("request", {}), request_class(), ignore_unknown_fields=False)
        replies, status, details = [], "OK", ""
        try:
            answer = getattr(stub_class(channel), call["method"])(request, timeout=call.get("timeout", 120))
            if method.server_streaming:
                for message in answer:
                    replies.append(as_dict(message))
            else:
                replies.append(as_dict(answer))
        except grpc.RpcError as e:
            status, details = e.code().name, e.details()
        results.append({"status": status, "details": details, "replies": replies})
    print(json.dumps(results, ensure_ascii=False))


if __name__ == "__main__":
    main()
