#!/usr/bin/python3
"""An LNS stand-in for the tests and benchmarks: router-info and muxs on one port, ws or wss.

As The Things Stack and ChirpStack's gateway bridge do, router-info answers with a URI built from
the request's Host header (its port, where it has none, the scheme's default: 443 or 80), not from
the port the stand-in listens on; an Origin whose host differs from Host is refused with 403 (the
servers' WebSocket library's origin check); the muxs connection is served on both servers' paths,
/traffic/eui-<16 hex> (--path traffic, the default) and /gateway/<16 hex> (--path gateway).

Every event is a JSON line on standard output: a connection (with its path, its Host, Origin and
Authorization headers and, over TLS, the server name the client asked for), each message the
gateway sends (parsed), each close. What the stand-in sends the gateway comes from datagrams on a
loopback control port: {"send": {...}} sends a JSON message, {"raw": "text"} a text as it is,
{"abort": true} drops the muxs connection's TCP without a close frame, {"close": true} closes it
with a close frame, {"big": N} sends a text message of N bytes, {"burst": {"count": N, "send": m, "then": m2}}
sends m N times at once, then m2. SIGTERM closes every connection with a close frame and ends once the gateway
has answered it.
"""
import argparse
import asyncio
import asyncio.sslproto
import http
import signal
import json
import ssl
import sys
import time

import websockets

# The alert of a failed handshake (a client certificate refused, or none given where one is
# required) goes out before the connection closes, as the servers' TLS sends it; asyncio's TLS
# would drop it with the connection, and the client would see only a reset.
_handshake_complete = asyncio.sslproto.SSLProtocol._on_handshake_complete


def _handshake_complete_with_alert(self, handshake_exc):
    if handshake_exc is not None:
        self._process_outgoing()
    _handshake_complete(self, handshake_exc)


asyncio.sslproto.SSLProtocol._on_handshake_complete = _handshake_complete_with_alert

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=6090)
parser.add_argument("--control", type=int, default=6091)
parser.add_argument("--cert", help="server certificate (wss)")
parser.add_argument("--key", help="server key (wss)")
parser.add_argument("--client-ca", help="require a client certificate signed by this CA")
parser.add_argument("--token", help="require 'Authorization: Bearer TOKEN'")
parser.add_argument("--info-abort", action="store_true",
                    help="drop router-info's TCP without a close frame after answering")
parser.add_argument("--info-error", help="answer router-info with this error")
parser.add_argument("--config", default="{}", help="router_config members over the default")
parser.add_argument("--no-config", action="store_true", help="send no router_config")
parser.add_argument("--path", choices=["traffic", "gateway"], default="traffic",
                    help="the muxs path router-info names: /traffic/eui-ID or /gateway/ID")
parser.add_argument("--listen", default="127.0.0.1",
                    help="the address to listen on, for the gateway and the control port")
args = parser.parse_args()

EU868 = {
    "msgtype": "router_config", "NetID": [1], "JoinEui": [], "region": "EU863",
    "hwspec": "sx1301/1", "freq_range": [863000000, 870000000],
    "DRs": [[12, 125, 0], [11, 125, 0], [10, 125, 0], [9, 125, 0], [8, 125, 0], [7, 125, 0],
            [7, 250, 0], [0, 0, 0], [-1, 0, 0], [-1, 0, 0], [-1, 0, 0], [-1, 0, 0],
            [-1, 0, 0], [-1, 0, 0], [-1, 0, 0], [-1, 0, 0]],
    "sx1301_conf": [{
        "radio_0": {"enable": True, "freq": 867500000},
        "radio_1": {"enable": True, "freq": 868500000},
        "chan_multiSF_0": {"enable": True, "radio": 1, "if": -400000},
        "chan_multiSF_1": {"enable": True, "radio": 1, "if": -200000},
        "chan_multiSF_2": {"enable": True, "radio": 1, "if": 0},
        "chan_multiSF_3": {"enable": True, "radio": 0, "if": -400000},
        "chan_multiSF_4": {"enable": True, "radio": 0, "if": -200000},
        "chan_multiSF_5": {"enable": True, "radio": 0, "if": 0},
        "chan_multiSF_6": {"enable": True, "radio": 0, "if": 200000},
        "chan_multiSF_7": {"enable": True, "radio": 0, "if": 400000},
        "chan_Lora_std": {"enable": True, "radio": 1, "if": -200000, "bandwidth": 250000,
                          "spread_factor": 7},
        "chan_FSK": {"enable": True, "radio": 1, "if": 300000}}],
    "nocca": True, "nodc": True, "nodwell": True,
}
config = dict(EU868)
config.update(json.loads(args.config))
muxs = None


def log(**event):
    event.setdefault("t", time.time())
    print(json.dumps(event), flush=True)


def split(hostport, default):
    """The host and port of a Host header ("h", "h:1", "[::1]:1"), the port defaulted."""
    if hostport.startswith("["):
        host, _, rest = hostport[1:].partition("]")
        return "[" + host + "]", int(rest[1:]) if rest.startswith(":") else default
    host, colon, port = hostport.rpartition(":")
    if not colon:
        return hostport, default
    return host, int(port)


def refuse(path, headers):
    origin = headers.get("Origin")
    if origin is not None:
        # The host of the Origin URI must be Host's, letter case aside.
        if origin.partition("://")[2].lower() != headers.get("Host", "").lower():
            log(event="refused", path=path, origin=origin, host=headers.get("Host"))
            return http.HTTPStatus.FORBIDDEN, [], b"origin not allowed\n"
    if args.token and headers.get("Authorization") != "Bearer " + args.token:
        log(event="refused", path=path)
        return http.HTTPStatus.UNAUTHORIZED, [], b"no such token\n"
    return None


async def handler(ws, path):
    global muxs
    tls = ws.transport.get_extra_info("ssl_object")
    log(event="connect", path=path, authorization=ws.request_headers.get("Authorization"),
        host=ws.request_headers.get("Host"), origin=ws.request_headers.get("Origin"),
        sni=getattr(tls, "sni", None))
    try:
        if path.endswith("/router-info"):
            request = json.loads(await ws.recv())
            log(event="msg", path=path, msg=request)
            if args.info_error:
                await ws.send(json.dumps({"router": request.get("router"),
                                          "error": args.info_error}))
            else:
                scheme = "wss" if args.cert else "ws"
                given = ws.request_headers.get("Host", "")
                eui = str(request.get("router")).replace("-", "").lower()
                if args.path == "traffic":
                    # The Things Stack: the port always written, 443 or 80 where Host has none.
                    host, port = split(given, 443 if args.cert else 80)
                    uri = f"{scheme}://{host}:{port}/traffic/eui-{eui}"
                else:
                    # ChirpStack: Host as it came.
                    uri = f"{scheme}://{given}/gateway/{eui}"
                await ws.send(json.dumps({
                    "router": request.get("router"), "muxs": "muxs-::0", "uri": uri}))
            if args.info_abort:
                ws.transport.abort()
            return
        if not (path.startswith("/traffic/eui-") or path.startswith("/gateway/")):
            log(event="nosuchpath", path=path)
            await ws.close(1008, "no such path")
            return
        muxs = ws
        async for text in ws:
            arrived = time.time()
            try:
                msg = json.loads(text)
            except ValueError:
                msg = {"unparsed": text}
            log(event="msg", path=path, msg=msg, t=arrived)
            if msg.get("msgtype") == "version" and not args.no_config:
                await ws.send(json.dumps(config))
    except websockets.ConnectionClosed:
        pass
    finally:
        if muxs is ws:
            muxs = None
        log(event="closed", path=path)


class Control(asyncio.DatagramProtocol):
    def datagram_received(self, data, addr):
        command = json.loads(data)
        asyncio.ensure_future(self.act(command))

    async def act(self, command):
        if muxs is None:
            log(event="nomuxs", command=command)
            return
        if "send" in command:
            await muxs.send(json.dumps(command["send"]))
        elif "raw" in command:
            await muxs.send(command["raw"])
        elif "big" in command:
            await muxs.send("x" * command["big"])
        elif "burst" in command:
            text = json.dumps(command["burst"]["send"])
            for _ in range(command["burst"]["count"]):
                await muxs.send(text)
            if "then" in command["burst"]:
                await muxs.send(json.dumps(command["burst"]["then"]))
        elif command.get("abort"):
            muxs.transport.abort()
        elif command.get("close"):
            await muxs.close()
        log(event="done", command=command)


async def main():
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The name the client asked for (SNI), kept with its connection for the connect event.
        context.sni_callback = lambda tls, name, _: setattr(tls, "sni", name)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(Control, local_addr=(args.listen, args.control))
    stop = loop.create_future()
    # SIGTERM: a server going down in order: each connection closed with a close frame, and
    # every message that arrived before the gateway's own close frame still taken.
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    async with websockets.serve(handler, args.listen, args.port, ssl=context,
                                process_request=refuse, ping_interval=None):
        log(event="listening", port=args.port)
        await stop
    log(event="stopped")


asyncio.run(main())
