"""What the test WebSocket servers share: the command line, the listener and the run.

Each server is started as "<script> [--certificado C --chave K]": with a certificate it
speaks TLS. It listens on 127.0.0.1 with an ephemeral port, with the library's keepalive
pings and compression off, so that every frame on the wire is one the test asked for.
"""

import argparse
import asyncio
import ssl
import sys

import websockets


def servir(atender, args, **opcoes):
    """websockets.serve for `atender` on 127.0.0.1, TLS when `args` names a certificate."""
    contexto = None
    if args.certificado:
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(args.certificado, args.chave)
    return websockets.serve(atender, "127.0.0.1", 0, ssl=contexto, ping_interval=None,
                            compression=None, **opcoes)


def porta(servidor):
    return servidor.sockets[0].getsockname()[1]


def rodar(principal):
    """Runs `principal(args)` until the process is stopped."""
    p = argparse.ArgumentParser()
    p.add_argument("--certificado")
    p.add_argument("--chave")
    try:
        asyncio.run(principal(p.parse_args()))
    except KeyboardInterrupt:
        sys.exit(0)
