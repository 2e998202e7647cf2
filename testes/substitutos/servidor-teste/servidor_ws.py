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

import asyncio
import json
import pathlib
import sys

import websockets

# The servers' shared module, in the source tree beside this folder: no bytecode is left there.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "comum"))
import servico_ws  # noqa: E402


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
    async with servico_ws.servir(atender, args, max_size=None) as servidor:
        print(f"READY {servico_ws.porta(servidor)}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    servico_ws.rodar(principal)
