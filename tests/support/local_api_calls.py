"""Calls operations of dastrin's local API on Debian's gRPC for Python (/usr/bin/python3), independent of our
C++ code, and prints what came back.

Usage: local_api_calls.py --proto DIR --server HOST:PORT CALLS_JSON
CALLS_JSON is a JSON list of {"service": "DastrinCertService", "method": "InstallEVCert", "request": {...}}
with request fields by their proto names. Prints one JSON list, per call {"status": <status code name>,
"details": <status text>, "replies": [every reply message received, each with all its fields]}; the messages
of a stream received before its error are kept. A step {"write": PATH, "text": TEXT} writes a file instead
(through a temporary file and a rename), to change a stand-in's switches between calls; its result is
{"status": "WRITTEN"}.

The two-way stream ApproveSign plays the user interface: {"service": "DastrinSignService", "method":
"ApproveSign", "send": [...], "answers": [...], "each": {...}, "hold": S, "timeout": S}. The messages of "send"
go out at once (an answer to a request another interface was shown). Then each request received is answered
by the next entry of "answers", and once they ran out by "each" (default {"silent": true}):
{"approve": B, "skip_next_interval": B} echoes the request's msg_id and msg with those flags; {"silent": true}
leaves it unanswered; {"close": true} cancels the call at once, unanswered. The interface closes its side
"hold" seconds (default 0) after the entries of "answers" ran out, or with "each", "hold" seconds after
the last request (it waits for the first one as long as the call lasts). The replies are the requests received; the stream's own end (dastrin ends it with an error
once the interface has closed its side) is the status.
"""
import argparse
import atexit
import json
import os
import queue
import shutil
import sys
import tempfile
import threading
import time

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


def approve_sign(stub, call, request_class):
    """The user interface's side of ApproveSign; see the module's text."""
    outbox = queue.Queue()
    for m in call.get("send", []):
        outbox.put(json_format.ParseDict(m, request_class()))
    answers = list(call.get("answers", []))
    each = call.get("each")
    hold = call.get("hold", 0)
    lock = threading.Lock()
    # When the entries ran out, or with "each", when the last request came.
    quiet_since = [None if each is not None else time.monotonic()]

    def closer():
        while True:
            time.sleep(0.05)
            with lock:
                due = (each is not None or not answers) and quiet_since[0] is not None and \
                    time.monotonic() - quiet_since[0] >= hold
            if due:
                outbox.put(None)
                return

    threading.Thread(target=closer, daemon=True).start()

    def outgoing():
        while True:
            m = outbox.get()
            if m is None:
                return
            yield m

    stream = getattr(stub, call["method"])(outgoing(), timeout=call.get("timeout", 120))
    replies, status, details = [], "OK", ""
    try:
        for request in stream:
            replies.append(as_dict(request))
            with lock:
                a = answers.pop(0) if answers else (each or {"silent": True})
                if each is not None or not answers:
                    quiet_since[0] = time.monotonic()
            if a.get("close"):
                stream.cancel()
                status = "CANCELLED"
                break
            if not a.get("silent"):
                outbox.put(request_class(msg_id=request.msg_id, msg=request.msg, approve=a.get("approve", False),
                                         skip_next_interval=a.get("skip_next_interval", False)))
    except grpc.RpcError as e:
        status, details = e.code().name, e.details()
    return {"status": status, "details": details, "replies": replies}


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
        if method.client_streaming:
            results.append(approve_sign(stub_class(channel), call, request_class))
            continue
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
