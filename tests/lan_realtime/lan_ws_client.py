"""A LAN voice client built on the python3-websockets package, so the server's framing is checked by
an independent implementation. Usage: lan_ws_client.py PORT SCENARIO; prints one JSON object."""
import asyncio
import base64
import json
import sys

import websockets


async def recv_json(ws):
    while True:
        message = await asyncio.wait_for(ws.recv(), 30)
        if isinstance(message, str):
            return json.loads(message)


async def protocol(port):
    out = {}
    uri = f"ws://127.0.0.1:{port}/api/v1/realtime/ws"
    async with websockets.connect(uri, compression=None, max_size=None, ping_interval=None) as ws:
        pongs = []
        for ping in ({"type": "ping"}, {"type": " PING ", "ts": "t1"}, {"type": "ping", "ts": 12.5},
                     {"type": "ping", "ts": {"a": [1]}}):
            await ws.send(json.dumps(ping))
            pongs.append(await recv_json(ws))
        # Ignored: not JSON, not an object type, an unknown type, invalid UTF-8 as binary is audio.
        await ws.send("not json")
        await ws.send(json.dumps({"type": 5}))
        await ws.send(json.dumps({"type": "wave"}))
        # One message in three fragments.
        await ws.send(['{"type":"pi', 'ng","ts":', '"frag"}'])
        pongs.append(await recv_json(ws))
        out["pongs"] = pongs

        hellos = []
        for hello in ({"type": "hello", "brain_target": "  OpenClaw ", "audio_params": {"sample_rate": 22050.5}},
                      {"type": "hello", "brain_target": "robot", "locale": " ", "ui_locale": "zh-TW"}):
            await ws.send(json.dumps(hello))
            hellos.append(await recv_json(ws))
        out["hellos"] = hellos

        stts = []
        # 639 bytes of audio: too little for a turn.
        await ws.send(json.dumps({"type": "listen", "state": "start"}))
        await ws.send(b"\x01" * 639)
        await ws.send(json.dumps({"type": "listen", "state": "stop"}))
        stts.append(await recv_json(ws))
        # Chunks count while not listening; binary frames do not.
        chunk = "data:audio/pcm;base64," + base64.b64encode(b"\x02" * 320).decode()
        await ws.send(json.dumps({"type": "listen", "state": "chunk", "audio": chunk}))
        await ws.send(b"\x03" * 400)
        await ws.send(json.dumps({"type": "listen", "state": "stop"}))
        stts.append(await recv_json(ws))
        out["stts"] = stts

        pong_waiter = await ws.ping(b"control")
        await asyncio.wait_for(pong_waiter, 30)
        out["control_pong"] = True
        await ws.close(code=1001)
        out["close_code"] = ws.close_code
    return out


async def turn(port, brain):
    """One spoken turn: 0.25 s of 16 kHz PCM sent as binary frames, every message until tts stop or error."""
    out = []
    uri = f"ws://127.0.0.1:{port}/api/v1/realtime/ws"
    async with websockets.connect(uri, compression=None, max_size=None, ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "listen", "state": "start", "brain_target": brain, "sample_rate": 16000}))
        for _ in range(4):
            await ws.send(b"\x10\x00" * 500)
        await ws.send(json.dumps({"type": "listen", "state": "stop"}))
        while True:
            message = await asyncio.wait_for(ws.recv(), 30)
            if isinstance(message, bytes):
                out.append({"binary": len(message)})
                continue
            m = json.loads(message)
            out.append(m)
            if m.get("type") == "error" or (m.get("type") == "tts" and m.get("state") == "stop"):
                break
            if m.get("type") == "stt" and not m.get("text"):
                # An empty transcript ends the turn; a failed one adds its error.
                pass
    return out


async def main():
    port = int(sys.argv[1])
    scenario = sys.argv[2]
    if scenario == "protocol":
        result = await protocol(port)
    else:
        result = await turn(port, sys.argv[3] if len(sys.argv) > 3 else "ollama")
    print(json.dumps(result))


asyncio.run(main())
