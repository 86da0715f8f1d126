"""Mocking a JSON API: the page renders whatever its API returns, and the API is a route.

    python3 examples/mock_api.py

A local server serves a page that fetches /api/todos and lists them. The server has no such
API: a route answers it with made-up data, another route lets a POST through to a fake that
echoes it, and a response listener shows what the page received. Exits 0 when the page shows
the mocked items.
"""

from __future__ import annotations

import asyncio
import http.server
import sys
import threading

from tamberlind.async_api import Engine, Request, Route

PAGE = b"""<!doctype html><title>todos</title>
<ul id=list></ul><button id=add>add</button><p id=status></p>
<script>
async function load() {
  const todos = await (await fetch('/api/todos')).json();
  document.querySelector('#list').innerHTML =
    todos.map(t => `<li>${t.done ? 'done: ' : ''}${t.title}</li>`).join('');
}
document.querySelector('#add').onclick = async () => {
  const r = await fetch('/api/todos', {method: 'POST', body: JSON.stringify({title: 'new'})});
  document.querySelector('#status').textContent = 'saved: ' + r.status;
};
load();
</script>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        body, status = (PAGE, 200) if self.path == "/" else (b"not found", 404)
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        pass


async def main() -> int:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    try:
        async with await Engine.launch(max_browsers=1) as engine:
            async with await engine.new_page() as page:

                async def todos(route: Route, request: Request) -> None:
                    if request.method == "GET":
                        await route.fulfill(json=[{"title": "write docs", "done": True},
                                                  {"title": "ship it", "done": False}])
                    else:
                        await route.fallback()  # the next route decides

                async def created(route: Route, request: Request) -> None:
                    await route.fulfill(status=201, json={"created": request.post_data})

                await page.route("**/api/todos", created)
                await page.route("**/api/todos", todos)  # newest first
                page.on("response", lambda r: print("response", r.status, r.url))

                await page.goto(url)
                items = page.locator("#list li")
                await items.first.wait_for()
                print("items:", await items.first.text_content(), "/", await items.last.text_content())
                async with page.expect_response("**/api/todos") as info:
                    await page.click("#add")
                response = await info.value
                print("POST answered", response.status, await response.json())
                ok = await items.first.text_content() == "done: write docs" and response.status == 201
    finally:
        server.shutdown()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
