#!/usr/bin/python3
"""Rendezvous server for the agent's tests, built on the python3-websockets library.

Three loopback listeners on ephemeral ports, announced on stdout once all accept
connections as "READY ws=<port> tecnico=<port> controle=<port>":

  ws        WebSocket (TLS when a certificate is given):
              /ws/dadevi            the agent endpoint: JSON text messages
              /ws/sessao?token=T    the agent's tunnel for an invited token T (others: 403)
  tecnico   plain TCP for a technician: one line with the token, then raw session bytes,
            relayed as binary WebSocket messages to the agent's tunnel of that token and
            back (whichever side connects first waits for the other)
  controle  line commands, each answered with one line:
              id <ID>                    the next registration is confirmed with this ID
              responder <texto>          the next registration is answered with <texto>
              segredo-invalido <texto>   ... with the error "segredo-invalido", <texto>
              fechar-registro            ... by closing the connection
              convite <token> <ipVisitante|-> [ipTecnico]
                                         allows the token and invites the agent
              permitir <token>           allows the token without an invitation
              reter <token>              the agent's tunnel request for that token waits,
                                         before its upgrade is answered, until
              soltar <token>             lets it go on
              enviar <texto>             sends a raw text message to the agent
              derrubar                   closes the agent connection
              proximo <tipo> [segundos]  the next event of that kind, "<tipo> <dados>", or
                                         "TEMPO" when none came in time (default 20 s)
            Answers are "OK", "ERRO <motivo>" or an event. Kinds of event: registro (the
            registration text as received), resultado (the text as received), mensagem
            (any other text from the agent), registrado (a registration was answered and
            the agent can be invited), queda (the agent connection ended),
            pedido-tunel (the agent asked for a tunnel: the token, before any answer), sessao
            (a tunnel was paired: the token), fim-sessao (the token).

Without an "id" command a registration carrying an ID is confirmed with it, one without
gets 123456789, then 123456790, and so on. Binary messages up to 16,777,241 bytes (the
largest encrypted session packet) are accepted.
"""

import asyncio
import collections
import http
import json
import pathlib
import re
import sys
import urllib.parse

import websockets

# The servers' shared module, in the source tree beside this folder: no bytecode is left there.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "comum"))
import servico_ws  # noqa: E402

MAXIMO_MENSAGEM = 16_777_241


class Estado:
    def __init__(self):
        self.agente = None
        self.respostas = collections.deque()  # ("texto", t) | ("fechar", None)
        self.ids = collections.deque()
        self.proximo_id = 123456789
        self.permitidos = set()
        self.eventos = collections.defaultdict(asyncio.Queue)
        self.esperando = {}  # (token, "tunel"|"tecnico") -> (side, future of the relay's end)
        self.mudanca = asyncio.Condition()
        self.retidos = {}  # token -> event set when the held tunnel request may go on

    def evento(self, tipo, dados=""):
        print(f"EVENTO {tipo} {dados}", flush=True)
        self.eventos[tipo].put_nowait(dados)


estado = None


def token_de(caminho):
    partes = urllib.parse.urlsplit(caminho)
    if partes.path != "/ws/sessao":
        return None
    valores = urllib.parse.parse_qs(partes.query).get("token", [])
    return valores[0] if valores else None


async def verificar_pedido(caminho, cabecalhos):
    if caminho == "/ws/dadevi":
        return None
    token = token_de(caminho)
    if token is not None:
        estado.evento("pedido-tunel", token)
        if token in estado.retidos:
            await estado.retidos[token].wait()
            estado.retidos.pop(token, None)
    if token is not None and token in estado.permitidos:
        return None
    return http.HTTPStatus.FORBIDDEN, [], b"token desconhecido\n"


async def responder_registro(ws, texto):
    if estado.respostas:
        tipo, valor = estado.respostas.popleft()
        if tipo == "fechar":
            await ws.close(1000, "registro recusado")
            return False
        await ws.send(valor)
        return True
    try:
        pedido = json.loads(texto)
    except ValueError:
        pedido = {}
    if estado.ids:
        novo = estado.ids.popleft()
    elif isinstance(pedido.get("id"), str) and re.fullmatch(r"[1-9][0-9]{8}", pedido["id"]):
        novo = pedido["id"]
    else:
        novo = str(estado.proximo_id)
        estado.proximo_id += 1
    await ws.send(json.dumps({"tipo": "registrado", "id": novo}))
    return True


async def atender_agente(ws):
    registrado = False
    try:
        async for mensagem in ws:
            if not isinstance(mensagem, str):
                continue
            if not registrado:
                estado.evento("registro", mensagem)
                if not await responder_registro(ws, mensagem):
                    return
                registrado = True
                estado.agente = ws
                estado.evento("registrado")
                continue
            try:
                tipo = json.loads(mensagem).get("tipo")
            except (ValueError, AttributeError):
                tipo = None
            estado.evento("resultado" if tipo == "resultado" else "mensagem", mensagem)
    except websockets.ConnectionClosed:
        pass
    finally:
        if estado.agente is ws:
            estado.agente = None
        if registrado:
            estado.evento("queda")


async def retransmitir(ws, leitor, escritor, token):
    estado.evento("sessao", token)

    async def do_tecnico():
        while True:
            bloco = await leitor.read(65536)
            if not bloco:
                return
            await ws.send(bloco)

    async def do_agente():
        async for mensagem in ws:
            if isinstance(mensagem, bytes):
                escritor.write(mensagem)
                await escritor.drain()

    tarefas = [asyncio.ensure_future(do_tecnico()), asyncio.ensure_future(do_agente())]
    try:
        await asyncio.wait(tarefas, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for t in tarefas:
            t.cancel()
        await asyncio.gather(*tarefas, return_exceptions=True)
        escritor.close()
        await ws.close()
        estado.evento("fim-sessao", token)


async def atender_tunel(ws, token):
    await parear(token, "tunel", ws)


async def parear(token, lado, valor):
    """Pairs the agent's tunnel with the technician's connection of one token; whichever
    arrives second relays, the first waits until the relay ends."""
    async with estado.mudanca:
        outro = "tecnico" if lado == "tunel" else "tunel"
        espera = estado.esperando.pop((token, outro), None)
        if espera is None:
            fim = asyncio.get_running_loop().create_future()
            estado.esperando[(token, lado)] = (valor, fim)
    if espera is None:
        await fim
        return
    outro_valor, fim = espera
    ws, (leitor, escritor) = (valor, outro_valor) if lado == "tunel" else (outro_valor, valor)
    try:
        await retransmitir(ws, leitor, escritor, token)
    finally:
        fim.set_result(None)


async def atender_ws(ws, caminho=None):
    if ws.path == "/ws/dadevi":
        await atender_agente(ws)
    else:
        await atender_tunel(ws, token_de(ws.path))


async def atender_tecnico(leitor, escritor):
    linha = await leitor.readline()
    token = linha.decode("ascii", "replace").strip()
    await parear(token, "tecnico", (leitor, escritor))


async def comando(linha):
    nome, _, resto = linha.partition(" ")
    if nome == "id":
        estado.ids.append(resto.strip())
    elif nome == "responder":
        estado.respostas.append(("texto", resto))
    elif nome == "segredo-invalido":
        estado.respostas.append(("texto", json.dumps(
            {"tipo": "erro", "codigo": "segredo-invalido", "mensagem": resto},
            ensure_ascii=False)))
    elif nome == "fechar-registro":
        estado.respostas.append(("fechar", None))
    elif nome == "permitir":
        estado.permitidos.add(resto.strip())
    elif nome == "reter":
        estado.retidos.setdefault(resto.strip(), asyncio.Event())
    elif nome == "soltar":
        retido = estado.retidos.get(resto.strip())
        if retido is None:
            return "ERRO nada retido"
        retido.set()
    elif nome in ("convite", "enviar", "derrubar"):
        ws = estado.agente
        if ws is None:
            return "ERRO sem agente"
        if nome == "convite":
            partes = resto.split()
            if not partes:
                return "ERRO sem token"
            estado.permitidos.add(partes[0])
            convite = {"tipo": "convite", "sessao": partes[0]}
            if len(partes) > 1 and partes[1] != "-":
                convite["ipVisitante"] = partes[1]
            if len(partes) > 2:
                convite["ipTecnico"] = partes[2]
            await ws.send(json.dumps(convite))
        elif nome == "enviar":
            await ws.send(resto)
        else:
            await ws.close(1001, "derrubado")
    elif nome == "proximo":
        partes = resto.split()
        if not partes:
            return "ERRO sem tipo"
        limite = float(partes[1]) if len(partes) > 1 else 20.0
        try:
            dados = await asyncio.wait_for(estado.eventos[partes[0]].get(), limite)
        except asyncio.TimeoutError:
            return "TEMPO"
        return f"{partes[0]} {dados}"
    else:
        return "ERRO comando desconhecido"
    return "OK"


async def atender_controle(leitor, escritor):
    while True:
        linha = await leitor.readline()
        if not linha:
            break
        try:
            resposta = await comando(linha.decode("utf-8").rstrip("\r\n"))
        except Exception as e:  # a bad command must not end the server
            resposta = f"ERRO {e!r}"
        escritor.write((resposta.replace("\n", " ") + "\n").encode("utf-8"))
        await escritor.drain()
    escritor.close()


async def principal(args):
    global estado
    estado = Estado()
    async with servico_ws.servir(atender_ws, args, max_size=MAXIMO_MENSAGEM,
                                 process_request=verificar_pedido) as servidor:
        tecnico = await asyncio.start_server(atender_tecnico, "127.0.0.1", 0)
        controle = await asyncio.start_server(atender_controle, "127.0.0.1", 0)
        print(f"READY ws={servico_ws.porta(servidor)} tecnico={servico_ws.porta(tecnico)} "
              f"controle={servico_ws.porta(controle)}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    servico_ws.rodar(principal)
