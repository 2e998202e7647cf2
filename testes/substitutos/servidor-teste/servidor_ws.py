#!/usr/bin/python3
"""WebSocket server for the client's tests, built on the python3-websockets library.

Listens on 127.0.0.1 with an ephemeral port (TLS when a certificate is given) and prints
"READY <port>" on stdout once it accepts connections. The library itself refuses any client
frame that is not masked, so every exchange also checks the client's masking.

Messages:
  text "cmd:pedido"               -> text JSON {"caminho", "cabecalhos"} of the upgrade request
  text "cmd:tamanho N"            -> binary message of N bytes (byte i = i % 251)
  text "cmd:fragmentos-com-ping"  -> binary "parte-1parte-2" in two fragments with a ping
                                     between them, then text "pong-ok" once the pong arrived
  text "cmd:fechar"               -> close handshake with code 1000; prints "FECHADO <code>"
  anything else                   -> echoed back unchanged, same type
"""

import argparse
import asyncio
import json
import ssl
import sys

import websockets


async def atender(ws, path=None):
    try:
        async for mensagem in ws:
            if isinstance(mensagem, str) and mensagem.startswith("cmd:"):
                comando = mensagem[4:]
                if comando == "pedido":
                    await ws.send(json.dumps({
                        "caminho": ws.path,
                        "cabecalhos": dict(ws.request_headers.raw_items()),
                    }))
                elif comando.startswith("tamanho "):
                    n = int(comando.split()[1])
                    await ws.send(bytes(i % 251 for i in range(n)))
                elif comando == "fragmentos-com-ping":
                    pongs = []

                    async def partes():
                        yield b"parte-1"
                        pongs.append(await ws.ping(b"no-meio"))
                        yield b"parte-2"

                    await ws.send(partes())
                    await asyncio.wait_for(pongs[0], 10)
                    await ws.send("pong-ok")
                elif comando == "fechar":
                    await ws.close(1000, "tchau")
                    print(f"FECHADO {ws.close_code}", flush=True)
                    return
            else:
                await ws.send(mensagem)
    except websockets.ConnectionClosed as e:
        print(f"ENCERRADO {e.code}", flush=True)


async def principal(args):
    contexto = None
    if args.certificado:
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(args.certificado, args.chave)
    async with websockets.serve(atender, "127.0.0.1", 0, ssl=contexto, max_size=None,
                                ping_interval=None, compression=None) as servidor:
        porta = servidor.sockets[0].getsockname()[1]
        print(f"READY {porta}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--certificado")
    p.add_argument("--chave")
    try:
        asyncio.run(principal(p.parse_args()))
    except KeyboardInterrupt:
        sys.exit(0)
