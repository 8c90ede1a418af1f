"""A gRPC server-reflection (v1alpha) client for tests, on grpcio.

grpcio-reflection is not packaged, so the protocol's schema
(src/grpcreflection/proto) is compiled with protoc into a temporary directory
on first use.

    r = Reflector(channel)
    r.query(file_by_filename="a/b.proto")   -> ("OK", [FileDescriptorProto, ...])
    r.query(file_containing_symbol="x.Y")   -> ("NOT_FOUND", "Symbol not found: x.Y")
    r.pool()  -> a DescriptorPool built from every file the stream sent
"""
import atexit
import importlib.util
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
_module = None


def reflection_pb2():
    global _module
    if _module is None:
        out = tempfile.mkdtemp(prefix="reflection-pb2-")
        atexit.register(shutil.rmtree, out, True)
        root = os.path.join(HERE, "../../../../grpcreflection/proto")
        subprocess.run(["protoc", "-I", root, "--python_out", out,
                        "grpc/reflection/v1alpha/reflection.proto"], check=True)
        # Loaded by path: "grpc" is grpcio's own package name.
        path = os.path.join(out, "grpc/reflection/v1alpha/reflection_pb2.py")
        spec = importlib.util.spec_from_file_location("reflection_pb2", path)
        _module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(_module)
    return _module


class Reflector:
    """One reflection stream; each query is one request and its answer."""

    def __init__(self, channel, timeout=20):
        import queue
        import threading
        from google.protobuf import descriptor_pb2
        self._pb = reflection_pb2()
        self._fdp = descriptor_pb2.FileDescriptorProto
        self._requests = queue.Queue()
        self.files = {}  # name -> FileDescriptorProto, every file the stream sent
        call = channel.stream_stream(
            "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=self._pb.ServerReflectionResponse.FromString)
        self._stream = call(iter(self._requests.get, None), timeout=timeout)
        self._lock = threading.Lock()

    def query(self, **request):
        self._requests.put(self._pb.ServerReflectionRequest(**request))
        resp = next(self._stream)
        kind = resp.WhichOneof("message_response")
        if kind == "error_response":
            import grpc
            code = next(c for c in grpc.StatusCode if c.value[0] == resp.error_response.error_code)
            return code.name, resp.error_response.error_message
        if kind == "list_services_response":
            return "OK", [s.name for s in resp.list_services_response.service]
        files = [self._fdp.FromString(b) for b in resp.file_descriptor_response.file_descriptor_proto]
        for f in files:
            self.files.setdefault(f.name, f)
        return "OK", files

    def pool(self):
        """A fresh descriptor pool holding every file received, imports first."""
        from google.protobuf import descriptor_pool
        pool = descriptor_pool.DescriptorPool()
        added = set()

        def add(name):
            if name in added:
                return
            for dep in self.files[name].dependency:
                add(dep)
            pool.Add(self.files[name])
            added.add(name)

        for name in self.files:
            add(name)
        return pool

    def close(self):
        self._requests.put(None)
        self._stream.cancel()
