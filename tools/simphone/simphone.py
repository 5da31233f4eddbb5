"""The simulated phone: a device multiplexer with any number of phones behind it,
each with lockdown (plain, then TLS), and an AFC file service serving a folder.

Written with Python's standard library (plistlib, ssl, socket, threading) and
the openssl command line, so it shares no code with the client it tests."""

import base64
import json
import os
import plistlib
import posixpath
import socket
import ssl
import stat
import struct
import threading

import certs

LOCKDOWN_PORT = 62078
FIRST_SERVICE_PORT = 49152
AFC_MAGIC = b"CFA6LPAA"
READ_DEADLINE_SECONDS = 30
MUX_MAX_LENGTH = 16 + 4 * 1024 * 1024
XML_DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>\n'
XML_DOCTYPE = (b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
               b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n')

DEFAULT_VALUES = {
    "DeviceName": "Pixmoor Test iPhone",
    "ProductType": "iPhone14,2",
    "ProductVersion": "17.5",
}
DEFAULT_DOMAINS = {
    "com.apple.disk_usage": {"TotalDiskCapacity": 128000000000, "AmountDataAvailable": 42000000000},
}

AFC_STATUS, AFC_DATA, AFC_GET_FILE_INFO, AFC_FILE_OPEN, AFC_FILE_OPEN_RESULT = 1, 2, 10, 13, 14
AFC_FILE_READ, AFC_FILE_CLOSE = 15, 20
AFC_INVALID_ARGUMENT, AFC_NOT_FOUND, AFC_IS_DIRECTORY, AFC_PERMISSION_DENIED = 7, 8, 9, 10


def from_json(value):
    """Scenario values: {"$data": base64} is data, {"$int": "text"} a big integer."""
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return base64.b64decode(value["$data"])
        if set(value) == {"$int"}:
            return int(value["$int"])
        return {key: from_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return [from_json(item) for item in value]
    return value


def to_json(value):
    if isinstance(value, bytes):
        return {"$data": base64.b64encode(value).decode()}
    if isinstance(value, dict):
        return {key: to_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return [to_json(item) for item in value]
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) >= 1 << 53:
        return {"$int": str(value)}
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return value


def recv_exact(sock, count):
    """Exactly `count` bytes, or None when the peer closed first."""
    chunks = []
    while count > 0:
        chunk = sock.recv(min(count, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


class Log:
    """What the simulator received, one JSON object a line, for tests to read."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def write(self, event, **fields):
        if not self._file:
            return
        with self._lock:
            self._file.write(json.dumps({"event": event, **to_json(fields)}) + "\n")
            self._file.flush()

    def violation(self, text):
        self.write("violation", text=text)


class Phone:
    def __init__(self, config, work_dir):
        self.udid = config["udid"]
        self.config = config
        self.attachments = config.get("attachments", [{"device_id": 1, "kind": "USB"}])
        self.values = {**DEFAULT_VALUES, "UniqueDeviceID": self.udid, **from_json(config.get("values", {}))}
        self.domains = {**DEFAULT_DOMAINS, **from_json(config.get("domains", {}))}
        self.afc_root = os.path.realpath(config["afc_root"]) if config.get("afc_root") else None
        self.service_ssl = bool(config.get("service_ssl", False))
        self.tls = config.get("tls", {})
        self.lockdown_replies = from_json(config.get("lockdown_replies", {}))
        self.afc_overrides = from_json(config.get("afc_overrides", {}))
        pairing = config.get("pairing", {})
        self.paired = pairing.get("present", True)
        self.identity = certs.PhoneIdentity(os.path.join(work_dir, self.udid), self.udid, pairing)
        self.pair_record = self.identity.record(pairing)
        self._lock = threading.Lock()
        self._next_port = FIRST_SERVICE_PORT
        self._service_ports = {}

    def open_service_port(self, service):
        with self._lock:
            port = self._next_port
            self._next_port += 1
            self._service_ports[port] = service
            return port

    def take_service(self, port):
        with self._lock:
            return self._service_ports.pop(port, None)


class Simulator:
    def __init__(self, scenario, work_dir):
        self.scenario = scenario
        self.log = Log(scenario.get("log"))
        self.phones = [Phone(config, work_dir) for config in scenario.get("phones", [])]
        self.mux_reply_format = scenario.get("mux_reply_format", "xml")
        self._listener = None
        self.address = None

    # -- listening -----------------------------------------------------------

    def listen(self, address):
        if address.startswith("unix:"):
            path = address[len("unix:"):]
            if os.path.exists(path):
                os.unlink(path)
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(path)
            self._unix_path = path
            self.address = address
        elif address.startswith("tcp:"):
            host, port = address[len("tcp:"):].rsplit(":", 1)
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind((host, int(port)))
            self._unix_path = None
            self.address = "tcp:%s:%d" % self._listener.getsockname()
        else:
            raise ValueError("listen address must be tcp:HOST:PORT or unix:PATH")
        self._listener.listen(64)
        threading.Thread(target=self._accept_loop, daemon=True).start()
        return self.address

    def close(self):
        if self._listener:
            self._listener.close()
        if getattr(self, "_unix_path", None) and os.path.exists(self._unix_path):
            os.unlink(self._unix_path)

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            if sock.family == socket.AF_INET:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.settimeout(READ_DEADLINE_SECONDS)
            threading.Thread(target=self._serve_connection, args=(sock,), daemon=True).start()

    def _serve_connection(self, sock):
        try:
            self._serve_mux(sock)
        except (OSError, ssl.SSLError, ValueError, plistlib.InvalidFileException) as error:
            self.log.write("connection_ended", reason=str(error))
        finally:
            sock.close()

    # -- multiplexer ---------------------------------------------------------

    def _serve_mux(self, sock):
        while True:
            header = recv_exact(sock, 16)
            if header is None:
                return
            length, version, message, tag = struct.unpack("<IIII", header)
            if length < 16 or length > MUX_MAX_LENGTH or version != 1 or message != 8:
                self.log.violation("mux header %r" % ((length, version, message, tag),))
                return
            payload = recv_exact(sock, length - 16)
            if payload is None:
                return
            if not payload.startswith(XML_DECLARATION + XML_DOCTYPE + b'<plist version="1.0">'):
                self.log.violation("mux request is not the standard XML document")
            request = plistlib.loads(payload)
            self.log.write("mux_request", tag=tag, payload=payload.decode("utf-8"), keys=list(request),
                           request=request)
            kind = request.get("MessageType")
            if kind == "ListDevices":
                self._expect_keys(request, ["MessageType", "ClientVersionString", "kLibUSBMuxVersion"])
                self._mux_reply(sock, tag, {"DeviceList": self._device_list()})
            elif kind == "ReadPairRecord":
                self._expect_keys(request, ["MessageType", "PairRecordID"])
                phone = self._phone_by_udid(request.get("PairRecordID"))
                if phone is None or not phone.paired:
                    self._mux_reply(sock, tag, {"MessageType": "Result", "Number": 2})
                else:
                    self._mux_reply(sock, tag, {"PairRecordData": phone.pair_record})
            elif kind == "Connect":
                self._expect_keys(request, ["MessageType", "DeviceID", "PortNumber"])
                if self._connect(sock, tag, request):
                    return
            else:
                self._mux_reply(sock, tag, {"MessageType": "Result", "Number": 1})

    def _expect_keys(self, request, keys):
        if list(request) != keys:
            self.log.violation("keys %r, expected %r" % (list(request), keys))

    def _mux_reply(self, sock, tag, reply):
        fmt = plistlib.FMT_BINARY if self.mux_reply_format == "binary" else plistlib.FMT_XML
        payload = plistlib.dumps(reply, fmt=fmt, sort_keys=False)
        sock.sendall(struct.pack("<IIII", 16 + len(payload), 1, 8, tag) + payload)

    def _device_list(self):
        entries = []
        for phone in self.phones:
            for attachment in phone.attachments:
                properties = {"ConnectionSpeed": 480000000, "ConnectionType": attachment.get("kind", "USB"),
                              "DeviceID": attachment["device_id"], "LocationID": 0, "ProductID": 4776,
                              "SerialNumber": phone.udid}
                if "network_address" in attachment:
                    properties["NetworkAddress"] = bytes.fromhex(attachment["network_address"])
                entries.append({"DeviceID": attachment["device_id"], "MessageType": "Attached",
                                "Properties": properties})
        return entries

    def _phone_by_udid(self, udid):
        return next((phone for phone in self.phones if phone.udid == udid), None)

    def _phone_by_device_id(self, device_id):
        for phone in self.phones:
            if any(a["device_id"] == device_id for a in phone.attachments):
                return phone
        return None

    def _connect(self, sock, tag, request):
        number = request.get("PortNumber", 0)
        port = ((number & 0xFF) << 8) | (number >> 8)
        phone = self._phone_by_device_id(request.get("DeviceID"))
        self.log.write("mux_connect", device_id=request.get("DeviceID"), port=port)
        if phone is None:
            self._mux_reply(sock, tag, {"MessageType": "Result", "Number": 2})
            return False
        service = "lockdown" if port == LOCKDOWN_PORT else phone.take_service(port)
        if service is None:
            self._mux_reply(sock, tag, {"MessageType": "Result", "Number": 3})
            return False
        self._mux_reply(sock, tag, {"MessageType": "Result", "Number": 0})
        if service == "lockdown":
            Lockdown(self, phone, sock).serve()
        else:
            Afc(self, phone, sock).serve()
        return True

    # -- TLS -----------------------------------------------------------------

    def tls_accept(self, phone, sock, where):
        versions = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                    "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # Pairing records may hold SHA-1 or small keys; the simulator takes them all.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = versions[phone.tls.get("min", "1.2")]
        context.maximum_version = versions[phone.tls.get("max", "1.3")]
        identity = phone.identity
        context.load_cert_chain(identity.served_cert, identity.served_key)
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(identity.root.cert)
        seen = {}
        context.sni_callback = lambda _sock, name, _context: seen.__setitem__("server_name", name)
        try:
            secure = context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.log.write("tls_failed", where=where, reason=str(error))
            raise
        client_certificate = secure.getpeercert(binary_form=True)
        self.log.write("tls", where=where, version=secure.version(), server_name=seen.get("server_name"),
                       client_certificate_is_host=client_certificate == certs.der_of(identity.host_cert))
        return secure


class Lockdown:
    def __init__(self, simulator, phone, sock):
        self.simulator = simulator
        self.log = simulator.log
        self.phone = phone
        self.sock = sock
        self.secure = False

    def serve(self):
        while True:
            prefix = recv_exact(self.sock, 4)
            if prefix is None:
                return
            (length,) = struct.unpack(">I", prefix)
            body = recv_exact(self.sock, length)
            if body is None:
                return
            self._check_layout(body)
            request = plistlib.loads(body)
            self.log.write("lockdown_request", secure=self.secure, keys=list(request), request=request,
                           payload=body.decode("utf-8"))
            reply = self._answer(request)
            data = plistlib.dumps(reply, fmt=plistlib.FMT_XML, sort_keys=False)
            self.sock.sendall(struct.pack(">I", len(data)) + data)
            if request.get("Request") == "StartSession" and reply.get("EnableSessionSSL") is True:
                self._maybe_upgrade()

    def _check_layout(self, body):
        if not body.startswith(XML_DECLARATION + XML_DOCTYPE + b'<plist version="1.0">\n<dict>\n'):
            self.log.violation("lockdown request is not the standard XML document")
        for line in body.decode("utf-8").splitlines()[3:-1]:
            stripped = line.lstrip("\t")
            if stripped.startswith(" "):
                self.log.violation("lockdown request indented with spaces")

    def _maybe_upgrade(self):
        # A TLS record starts with 0x16; anything else means the client stayed
        # plain (its upgrade failed before the handshake) and goes on framing.
        first = self.sock.recv(1, socket.MSG_PEEK)
        if first == b"\x16":
            self.sock = self.simulator.tls_accept(self.phone, self.sock, "lockdown")
            self.secure = True

    def _answer(self, request):
        kind = request.get("Request")
        override = self.phone.lockdown_replies.get("%s:%s" % (kind, request.get("Key", "")))
        if override is None:
            override = self.phone.lockdown_replies.get(kind)
        if override is not None:
            return override
        if kind == "GetValue":
            return self._get_value(request)
        if kind == "StartSession":
            expected = ["Label", "Request", "HostID", "SystemBUID"]
            if list(request) != expected:
                self.log.violation("StartSession keys %r" % list(request))
            identity = self.phone.identity
            if request.get("HostID") != identity.host_id or request.get("SystemBUID") != identity.system_buid:
                return {"Error": "InvalidHostID", "Request": "StartSession"}
            return {"EnableSessionSSL": True, "Request": "StartSession",
                    "SessionID": "8A1F0F3E-5C0B-4D41-9A39-3F3B0C5E2D11"}
        if kind == "StartService":
            if list(request) != ["Request", "Service"]:
                self.log.violation("StartService keys %r" % list(request))
            if not self.secure:
                return {"Error": "SessionInactive", "Request": "StartService"}
            if request.get("Service") != "com.apple.afc" or self.phone.afc_root is None:
                return {"Error": "InvalidService", "Request": "StartService"}
            port = self.phone.open_service_port("afc")
            return {"EnableServiceSSL": self.phone.service_ssl, "Port": port, "Request": "StartService",
                    "Service": "com.apple.afc"}
        return {"Error": "UnknownRequest"}

    def _get_value(self, request):
        keys = list(request)
        if keys[:2] != ["Label", "Request"] or request.get("Label") != "Pixmoor":
            self.log.violation("GetValue keys %r" % keys)
        key, domain = request.get("Key"), request.get("Domain")
        source = self.phone.domains.get(domain, {}) if domain else self.phone.values
        if key is None:
            value = source if domain else {**self.phone.values}
        elif key in source:
            value = source[key]
        else:
            return {"Error": "MissingValue", "Request": "GetValue"}
        reply = {}
        if key is not None:
            reply["Key"] = key
        if domain is not None:
            reply["Domain"] = domain
        reply.update({"Request": "GetValue", "Value": value})
        return reply


class Afc:
    def __init__(self, simulator, phone, sock):
        self.simulator = simulator
        self.log = simulator.log
        self.phone = phone
        self.sock = sock
        self.files = {}
        self.next_fd = 3
        self.expected_packet = 0

    def serve(self):
        if self.phone.service_ssl:
            self.sock = self.simulator.tls_accept(self.phone, self.sock, "afc")
        while True:
            header = recv_exact(self.sock, 40)
            if header is None:
                return
            magic, entire, header_length, packet, operation = struct.unpack("<8sQQQQ", header)
            if magic != AFC_MAGIC or header_length < 40 or entire < header_length:
                self.log.violation("AFC header %r" % ((magic, entire, header_length),))
                return
            header_payload = recv_exact(self.sock, header_length - 40)
            payload = recv_exact(self.sock, entire - header_length) if entire > header_length else b""
            if header_payload is None or payload is None:
                return
            if packet != self.expected_packet:
                self.log.violation("AFC packet %d, expected %d" % (packet, self.expected_packet))
            self.expected_packet = packet + 1
            if payload:
                self.log.violation("AFC request with a payload")
            self.log.write("afc_request", packet=packet, operation=operation, header_payload=header_payload)
            self._answer(operation, header_payload)

    def _send(self, operation, header_payload=b"", payload=b""):
        header = struct.pack("<8sQQQQ", AFC_MAGIC, 40 + len(header_payload) + len(payload),
                             40 + len(header_payload), 0, operation)
        self.sock.sendall(header + header_payload + payload)

    def _status(self, code):
        self._send(AFC_STATUS, struct.pack("<Q", code))

    def _local_path(self, raw):
        """The file under the root for a phone path, or an AFC status code."""
        try:
            path = raw.decode("utf-8")
        except UnicodeDecodeError:
            self.log.violation("AFC path is not UTF-8")
            return AFC_INVALID_ARGUMENT
        if "\0" in path:
            self.log.violation("AFC path holds a NUL")
            return AFC_INVALID_ARGUMENT
        parts = []
        for part in path.split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                if not parts:
                    return AFC_PERMISSION_DENIED
                parts.pop()
            else:
                parts.append(part)
        local = os.path.join(self.phone.afc_root, *parts)
        # Symbolic links inside the tree must not lead out of it.
        real_parent = os.path.realpath(os.path.dirname(local))
        if os.path.commonpath([real_parent, self.phone.afc_root]) != self.phone.afc_root:
            return AFC_PERMISSION_DENIED
        return local

    def _override(self, raw_path):
        return self.phone.afc_overrides.get(raw_path.decode("utf-8", "replace"))

    def _answer(self, operation, header_payload):
        if operation == AFC_GET_FILE_INFO:
            override = self._override(header_payload)
            if override and "status" in override:
                return self._status(override["status"])
            if override and "raw_attributes" in override:
                return self._send(AFC_DATA, b"", override["raw_attributes"].encode("utf-8"))
            local = self._local_path(header_payload)
            if isinstance(local, int):
                return self._status(local)
            try:
                info = os.lstat(local)
            except FileNotFoundError:
                return self._status(AFC_NOT_FOUND)
            kind = "S_IFDIR" if stat.S_ISDIR(info.st_mode) else "S_IFLNK" if stat.S_ISLNK(info.st_mode) \
                else "S_IFREG"
            pairs = [("st_size", info.st_size), ("st_blocks", info.st_blocks), ("st_nlink", info.st_nlink),
                     ("st_ifmt", kind), ("st_mtime", info.st_mtime_ns), ("st_birthtime", info.st_mtime_ns)]
            if kind == "S_IFLNK":
                pairs.append(("st_link_target", os.readlink(local)))
            payload = b"".join(str(k).encode() + b"\0" + str(v).encode() + b"\0" for k, v in pairs)
            return self._send(AFC_DATA, b"", payload)
        if operation == AFC_FILE_OPEN:
            if len(header_payload) < 8 or struct.unpack("<Q", header_payload[:8])[0] != 1:
                self.log.violation("FileOpen mode is not read-only")
            override = self._override(header_payload[8:])
            if override and "status" in override:
                return self._status(override["status"])
            local = self._local_path(header_payload[8:])
            if isinstance(local, int):
                return self._status(local)
            if os.path.isdir(local):
                return self._status(AFC_IS_DIRECTORY)
            if os.path.commonpath([os.path.realpath(local), self.phone.afc_root]) != self.phone.afc_root:
                return self._status(AFC_PERMISSION_DENIED)
            try:
                handle = open(local, "rb")
            except FileNotFoundError:
                return self._status(AFC_NOT_FOUND)
            fd = self.next_fd
            self.next_fd += 1
            self.files[fd] = handle
            return self._send(AFC_FILE_OPEN_RESULT, struct.pack("<Q", fd))
        if operation == AFC_FILE_READ:
            if len(header_payload) != 16:
                self.log.violation("FileRead header payload of %d bytes" % len(header_payload))
                return self._status(AFC_INVALID_ARGUMENT)
            fd, count = struct.unpack("<QQ", header_payload)
            if count > 1 << 20:
                self.log.violation("FileRead of %d bytes" % count)
            handle = self.files.get(fd)
            if handle is None:
                return self._status(AFC_INVALID_ARGUMENT)
            return self._send(AFC_DATA, b"", handle.read(count))
        if operation == AFC_FILE_CLOSE:
            handle = self.files.pop(struct.unpack("<Q", header_payload[:8])[0], None) \
                if len(header_payload) == 8 else None
            if handle is None:
                return self._status(AFC_INVALID_ARGUMENT)
            handle.close()
            return self._status(0)
        self.log.violation("AFC operation %d" % operation)
        return self._status(AFC_INVALID_ARGUMENT)
