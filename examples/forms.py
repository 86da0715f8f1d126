"""Forms: fill a filter form the way a user would, and read back what the server received.

    python3 examples/forms.py

The page (examples/forms_page.html, served from 127.0.0.1) has a select, a multiple select,
checkboxes, a file upload and a query editor that only listens to keys. The script picks options,
ticks boxes, attaches a file from disk and one made in memory, types a query with keyboard
shortcuts, submits the form and prints what the server got.
"""

from __future__ import annotations

import asyncio
import email.parser
import email.policy
import html
import http.server
import json
import sys
import tempfile
import threading
from pathlib import Path

from tamberlind import Error
from tamberlind.async_api import Engine

PAGE = Path(__file__).resolve().with_name("forms_page.html").read_bytes()


class FormHandler(http.server.BaseHTTPRequestHandler):
    """GET / is the form; POST /submit answers with a page showing the fields it received as
    JSON (files as name, type and size)."""

    def do_GET(self) -> None:
        if self.path != "/":
            self.send_error(404)
            return
        self.answer(PAGE, "text/html; charset=utf-8")

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        head = f"Content-Type: {self.headers.get('Content-Type', '')}\r\n\r\n".encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            head + self.rfile.read(length)
        )
        fields: dict[str, list[object]] = {}
        for part in message.iter_parts():
            param = part.get_param("name", header="content-disposition")
            name = param if isinstance(param, str) else ""
            payload = part.get_payload(decode=True)
            data = payload if isinstance(payload, bytes) else b""
            if part.get_filename() is not None:
                value: object = {"file": part.get_filename(), "type": part.get_content_type(),
                                 "bytes": len(data)}
            else:
                value = data.decode()
            fields.setdefault(name, []).append(value)
        shown = html.escape(json.dumps(fields))
        self.answer(f"<!doctype html><pre id=received>{shown}</pre>".encode(), "text/html")

    def answer(self, body: bytes, content_type: str) -> None:
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        pass


async def run(url: str, attachment: Path) -> None:
    async with await Engine.launch() as engine:
        async with await engine.new_page() as page:
            await page.goto(url)
            # Selects: by label, and several by value at once; each call returns what is selected.
            print("region:   ", await page.get_by_label("Region").select_option(label="Europe"))
            print("products: ", await page.select_option("#products", ["books", "games"]))
            # Checkboxes: check() and uncheck() do nothing when the box is already so.
            await page.get_by_label("Include archived").check()
            await page.get_by_label("Notify me").uncheck()
            # Files: a path, and contents made in memory.
            await page.locator("#attachments").set_input_files(
                [attachment, {"name": "notes.txt", "mime_type": "text/plain",
                              "buffer": b"made in memory\n"}]
            )
            # The editor takes keys only: focus it, type, and use shortcuts.
            query = page.get_by_role("textbox", name="Query")
            await query.press_sequentially("select * from sales")
            await page.keyboard.press("Control+A")  # the editor clears itself on select-all
            await query.press_sequentially("select region, sum(total)")
            await page.keyboard.press("Enter")
            await page.keyboard.type("from sales group by region")
            print("editor:   ", json.dumps(await query.inner_text()))
            print("checked:  ", await page.is_checked("#archived"), await page.is_checked("#notify"))
            # Submit, and read what the server answered on the page it sent back.
            await page.get_by_role("button", name="Run report").click()
            received = json.loads(await page.locator("#received").inner_text())
            print("received: ", json.dumps(received, indent=2, sort_keys=True))


def main() -> int:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FormHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    with tempfile.TemporaryDirectory() as folder:
        attachment = Path(folder) / "sales.csv"
        attachment.write_text("region,total\neu,10\nus,12\n")
        try:
            asyncio.run(run(url, attachment))
        except Error as e:
            print(f"forms example failed: {e}", file=sys.stderr)
            return 1
        finally:
            server.shutdown()
            server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
