#!/usr/bin/python3
"""The tests' SMTP server: plain, STARTTLS and SSL listeners on loopback,
AUTH PLAIN and LOGIN for one account on each, every received message stored
as one JSON file (envelope, login method, decoded headers and parts) under
<folder>/mail for the tests to read."""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--plain", type=int, required=True)
    parser.add_argument("--starttls", type=int, required=True)
    parser.add_argument("--ssl", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    args = parser.parse_args()
    with open(args.password_file, "rb") as f:
        password = f.read()
    user = args.user.encode()
    mail_folder = os.path.join(args.folder, "mail")
    os.makedirs(mail_folder, exist_ok=True)
    counter = [0]

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == user and auth_data.password == password
        if ok:
            session.quillon_mechanism = mechanism
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
            parts = []
            for part in message.iter_parts() if message.is_multipart() else [message]:
                raw = part.get_payload(decode=True) or b""
                parts.append({
                    "content_type": str(part.get("Content-Type", "")).split(";")[0].strip(),
                    "filename": part.get_filename() or "",
                    "data": base64.b64encode(raw).decode(),
                })
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "mechanism": getattr(session, "quillon_mechanism", ""),
                "from": str(message.get("From", "")),
                "to": str(message.get("To", "")),
                "subject": str(message.get("Subject", "")),
                "parts": parts,
            }
            counter[0] += 1
            name = os.path.join(mail_folder, "%06d.json" % counter[0])
            with open(name + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(name + ".tmp", name)
            return "250 OK"

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = Handler()

    def factory(**options):
        return lambda: SMTP(handler, authenticator=authenticator, hostname="smtp.quillon.test", **options)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    servers = [
        loop.create_server(factory(auth_require_tls=False), "127.0.0.1", args.plain),
        loop.create_server(factory(tls_context=context, require_starttls=True), "127.0.0.1", args.starttls),
        loop.create_server(factory(auth_require_tls=False), "127.0.0.1", args.ssl, ssl=context),
    ]
    for server in servers:
        loop.run_until_complete(server)
    loop.run_forever()


if __name__ == "__main__":
    main()
