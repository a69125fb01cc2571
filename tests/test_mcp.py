"""The MCP server, run as a real process and driven by the SDK's own client over
stdio and over streamable HTTP on loopback, with real sandboxed workers."""
import asyncio
import contextlib
import fcntl
import importlib.util
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import child_env, sandbox_policy

SERVER = [sys.executable, "-m", "vantor.workers.mcp"]
DEADLINE = 60
POOL_SIZE = 3

BARRIER = """
import os, time
open(os.path.join(args["dir"], str(args["n"])), "w").close()
deadline = time.monotonic() + 60
while len(os.listdir(args["dir"])) < args["count"]:
    if time.monotonic() > deadline:
        raise TimeoutError("the calls did not all run at once")
    time.sleep(0.01)
result = args["n"]
"""

HOLD_LOCK = """
import fcntl, time
lock = open(args["lock"], "w")
fcntl.flock(lock, fcntl.LOCK_EX)
open(args["held"], "w").close()
time.sleep(3600)
"""


def marked_processes(marker):
    """PIDs of the processes whose command line holds ``marker`` (the test's directory)."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as file:
                if marker.encode() in file.read():
                    found.append(int(name))
        except (OSError, ValueError):
            pass
    return [pid for pid in found if pid != os.getpid()]


def wait_until(predicate, what):
    deadline = time.monotonic() + DEADLINE
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


@pytest.fixture
def workspace():
    """Scripts, a directory the workers share with the test, a host secret, and the config.

    It lies where the sandbox's user can pass through every parent (pytest's own
    temporary directories are closed to other users).
    """
    tmp_path = pathlib.Path(f"/var/tmp/vantor-mcp-{uuid.uuid4().hex}")
    tmp_path.mkdir(mode=0o755)
    tools = tmp_path / "tools"
    tools.mkdir(mode=0o755)
    (tools / "geo.py").write_text(
        "def main(args):\n    return args['a'] + args['b']\n\n"
        "def area(w, h):\n    print('computing')\n    return w * h\n")
    (tmp_path / "outside.py").write_text("result = 'escaped'\n")
    (tools / "escape.py").symlink_to(tmp_path / "outside.py")
    (tmp_path / "secret.txt").write_text("host secret\n")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    policy = sandbox_policy(write=[shared])
    sandbox = {"write": list(policy.write), "env": policy.env}
    config = tmp_path / "server.toml"
    config.write_text("\n".join([
        "[server]", 'scripts = ["tools"]',
        "[pool]", f"size = {POOL_SIZE}", 'timeout = "none"', 'output_limit = "256K"',
        "[sandbox]", *(f"{key} = {json.dumps(value)}" for key, value in sandbox.items()
                      if key != "env"),
        "[sandbox.env]", *(f"{key} = {json.dumps(value)}" for key, value in policy.env.items()),
    ]) + "\n")
    yield tmp_path
    shutil.rmtree(tmp_path, ignore_errors=True)


@contextlib.asynccontextmanager
async def connected(transport, workspace, mode="auto"):
    """The SDK's client connected to a server started for ``workspace``; on leaving, the
    server must have exited cleanly and left no process behind.  ``mode="legacy"`` is the
    initialize handshake that assistants released before the 2026 protocol use."""
    from mcp import Client
    from mcp.client.stdio import StdioServerParameters, stdio_client

    argv = SERVER + ["--config", str(workspace / "server.toml"), "--transport", transport]
    # Spans go to standard error, with the per-call lines, when an SDK is installed.
    env = child_env(VANTOR_MCP_SECRET="host secret", OTEL_TRACES_EXPORTER="console")
    errors = workspace / "server.err"
    with open(errors, "w") as errlog:
        if transport == "stdio":
            params = StdioServerParameters(command=argv[0], args=argv[1:], env=env)
            async with Client(stdio_client(params, errlog=errlog), mode=mode) as client:
                yield client
            server = None
        else:
            server = subprocess.Popen(argv + ["--port", "0"], env=env, stderr=errlog,
                                      stdin=subprocess.DEVNULL)
            try:
                wait_until(lambda: "/mcp" in errors.read_text() or server.poll() is not None,
                           "the server never said where it listens")
                url = errors.read_text().split(" at ", 1)[1].split()[0]
                async with Client(url, mode=mode) as client:
                    yield client
                server.send_signal(signal.SIGTERM)
                assert server.wait(DEADLINE) == 0
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait()
    wait_until(lambda: not marked_processes(str(workspace)), "processes were left behind")
    assert "Traceback" not in errors.read_text()


async def call(client, tool, **arguments):
    """The result of a tool call; what the call cost is checked here and left out."""
    result = await client.call_tool(tool, arguments)
    structured = result.structured_content
    if isinstance(structured, dict) and tool != "sandbox_report":
        usage = structured.get("error", structured).pop("usage")
        assert usage is None or usage["wall_seconds"] > 0, usage
    return result.is_error, structured, result.content[0].text


def run(coroutine):
    return asyncio.run(coroutine)


def test_print_config_merges_the_file_and_the_command_line(tmp_path):
    (tmp_path / "tools").mkdir()
    config = tmp_path / "server.toml"
    config.write_text('[server]\nscripts = ["tools"]\n[pool]\nsize = 3\ntimeout = 5\npreload = ["decimal"]\n'
                      '[sandbox]\nmemory = "256M"\nread = ["data"]\n')
    script = os.path.join(os.path.dirname(sys.executable), "vantor-workers")
    shown = subprocess.run([script, "mcp", "--config", str(config), "--print-config",
                            "--memory", "128M", "--no-network"],
                           capture_output=True, text=True, env=child_env(), cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    effective = json.loads(shown.stdout)
    assert effective["pool"] == {"size": 3, "timeout": 5.0, "output_limit": 1 << 20,
                                 "isolation": "call", "preload": ["decimal"]}
    assert effective["sandbox"]["memory"] == 128 << 20
    assert effective["sandbox"]["network"] is False
    assert effective["sandbox"]["read"] == [str(tmp_path / "data"), str(tmp_path / "tools")]

    # Without the SDK the package still imports and the configuration still prints.
    without_sdk = subprocess.run([sys.executable, "-c", (
        "import sys; sys.modules['mcp'] = None\n"
        "import vantor.workers.client, vantor.workers.cli\n"
        "from vantor.workers.mcp import main\n"
        f"sys.exit(main(['--config', {str(config)!r}, '--print-config']))")],
        capture_output=True, text=True, env=child_env(), cwd=tmp_path)
    assert without_sdk.returncode == 0 and json.loads(without_sdk.stdout) == effective | {
        "sandbox": {**effective["sandbox"], "memory": 256 << 20, "network": False}}

    for bad, named in (("[pool]\nsizes = 3\n", "pool.sizes"),
                       ("[sandbox]\nallow_missing = ['everything']\n", "everything")):
        config.write_text(bad)
        refused = subprocess.run(SERVER + ["--config", str(config), "--print-config"],
                                 capture_output=True, text=True, env=child_env())
        assert refused.returncode == 2 and named in refused.stderr


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_tools_answer_with_structured_results_and_tool_errors(transport, workspace):
    pytest.importorskip("mcp")

    async def session():
        async with connected(transport, workspace) as client:
            tools = {tool.name: tool for tool in (await client.list_tools()).tools}
            assert set(tools) == {"run_inline", "run_script", "run_function", "validate",
                                  "sandbox_report"}
            assert tools["run_inline"].input_schema["required"] == ["code"]
            assert "no network" in tools["run_inline"].description
            assert tools["run_script"].output_schema["required"] == [
                "output", "errors", "return_value", "stray"]

            assert await call(client, "run_inline", code="print('hi')\nresult = args['n'] * 2",
                              args={"n": 21}) == (
                False, {"output": "hi\n", "errors": "", "return_value": 42, "stray": []},
                "hi\nresult: 42")
            assert (await call(client, "run_script", path="geo.py", args={"a": 1, "b": 2})
                    )[1]["return_value"] == 3
            _, function, _ = await call(client, "run_function", function="area",
                                        path=str(workspace / "tools/geo.py"), args={"w": 2, "h": 3})
            assert (function["return_value"], function["stray"]) == (6, ["computing"])
            _, checked, _ = await call(client, "validate", code="x = (")
            assert (checked["valid"], checked["line"]) == (False, 1)

            failed, error, text = await call(client, "run_inline", code="def f():\n    1/0\nf()")
            error = error["error"]
            assert failed and (error["kind"], error["type"], error["message"]) == (
                "exception", "ZeroDivisionError", "division by zero")
            assert error["traceback"].startswith("Traceback (most recent call last):\n")
            assert 'line 2, in f' in error["traceback"] and "ZeroDivisionError" in text

            failures = [
                ({"code": "while True: pass", "timeout": 0.5}, "timeout", "within 0.5 s"),
                ({"code": "import os; os._exit(3)"}, "died", "exit code 3"),
                ({"code": "print('x' * 400_000)"}, "output_limit", "more than 262144 bytes"),
                ({"code": 7}, "invalid_arguments", "code must be a string"),
            ]
            for arguments, kind, said in failures:
                failed, error, text = await call(client, "run_inline", **arguments)
                assert failed and error["error"]["kind"] == kind and said in text
            for path in ("../outside.py", "escape.py", str(workspace / "outside.py"), "nope.py"):
                failed, error, _ = await call(client, "run_script", path=path)
                assert failed and error["error"]["kind"] == "path_refused"

            # The sandbox is in force: the host's environment and files are out of reach.
            _, seen, _ = await call(client, "run_inline",
                                    code="import os; result = os.environ.get('VANTOR_MCP_SECRET')")
            assert seen["return_value"] is None
            failed, error, _ = await call(client, "run_inline", code="open(args['p']).read()",
                                          args={"p": str(workspace / "secret.txt")})
            assert failed and error["error"]["type"] in ("FileNotFoundError", "PermissionError")
            _, report, _ = await call(client, "sandbox_report")
            assert report["sandboxed"] and report["policy"]["network"] is False
            assert report["protections"]["pid_namespace"] == "in force"
            resource = await client.read_resource("vantor-workers://sandbox")
            assert json.loads(resource.contents[0].text) == report

    run(session())
    errors = (workspace / "server.err").read_text()
    logged = [json.loads(line) for line in errors.splitlines()
              if line.startswith('{"event": "tool_call"')]
    assert {"answered", "refused"} <= {line["outcome"] for line in logged}
    assert all(line["wall_seconds"] > 0 for line in logged if line["outcome"] == "answered")
    if importlib.util.find_spec("opentelemetry.sdk") is not None:
        assert '"name": "run_inline"' in errors and '"vantor.workers.outcome"' in errors


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_calls_run_in_parallel_and_a_cancelled_call_kills_its_worker(transport, workspace):
    pytest.importorskip("mcp")
    barrier = workspace / "shared" / "barrier"
    barrier.mkdir(mode=0o777)
    barrier.chmod(0o777)
    lock, held = workspace / "shared" / "lock", workspace / "shared" / "held"

    def lock_is_free():
        with open(lock) as file:
            try:
                fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            return True

    async def session():
        async with connected(transport, workspace, mode="legacy") as client:
            assert client.protocol_version < "2026"
            # Each call waits until all have started: they pass only if served at once.
            together = await asyncio.gather(*(
                call(client, "run_inline", code=BARRIER,
                     args={"dir": str(barrier), "n": n, "count": POOL_SIZE})
                for n in range(POOL_SIZE)))
            assert [result[1]["return_value"] for result in together] == list(range(POOL_SIZE))
            many = await asyncio.gather(*(call(client, "run_inline", code=f"result = {n} ** 2")
                                          for n in range(4 * POOL_SIZE)))
            assert [result[1]["return_value"] for result in many] == [
                n ** 2 for n in range(4 * POOL_SIZE)]

            # The code holds a lock until its process ends; the server has no timeout.
            held_call = asyncio.ensure_future(call(
                client, "run_inline", code=HOLD_LOCK,
                args={"lock": str(lock), "held": str(held)}))
            await asyncio.to_thread(wait_until, held.exists, "the call never took the lock")
            held_call.cancel()
            with pytest.raises(asyncio.CancelledError):
                await held_call
            await asyncio.to_thread(wait_until, lock_is_free, "the cancelled call still runs")
            assert (await call(client, "run_inline", code="result = 1"))[1]["return_value"] == 1

    run(session())


TOKEN = "test-token-" + "0123456789abcdef" * 2
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "raw", "version": "1"}}}
JSON_AND_EVENTS = {"Accept": "application/json, text/event-stream"}


@contextlib.contextmanager
def http_server(workspace, *flags):
    """The server over http on loopback with ``flags``; yields its URL.  It must exit
    cleanly on SIGTERM and leave no process behind."""
    errors = workspace / "server.err"
    argv = SERVER + ["--config", str(workspace / "server.toml"), "--transport", "http",
                     "--port", "0", *flags]
    with open(errors, "w") as errlog:
        server = subprocess.Popen(argv, env=child_env(), stderr=errlog, stdin=subprocess.DEVNULL)
        try:
            wait_until(lambda: "/mcp" in errors.read_text() or server.poll() is not None,
                       "the server never said where it listens")
            assert server.poll() is None, errors.read_text()
            yield errors.read_text().split(" at ", 1)[1].split()[0]
            server.send_signal(signal.SIGTERM)
            assert server.wait(DEADLINE) == 0
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    wait_until(lambda: not marked_processes(str(workspace)), "processes were left behind")
    assert "Traceback" not in errors.read_text()


def leaves(error):
    """The exceptions an exception group holds, however nested."""
    if isinstance(error, BaseExceptionGroup):
        return [leaf for inner in error.exceptions for leaf in leaves(inner)]
    return [error]


def sdk_client(url, token=None, mode="legacy"):
    """The SDK's client over streamable HTTP, sending ``token`` as its bearer token."""
    import httpx2
    from mcp import Client
    from mcp.client.streamable_http import streamable_http_client

    headers = {"Authorization": f"Bearer {token}"} if token else {}
    http = httpx2.AsyncClient(headers=headers, timeout=httpx2.Timeout(30, read=300))
    return http, Client(streamable_http_client(url, http_client=http), mode=mode)


def test_http_sessions_are_bounded_and_every_request_needs_the_token(workspace):
    """Issue 29, finding 10: the session bound and idle timeout hold, and a request
    without the bearer token, or with another, is refused before it opens a session."""
    pytest.importorskip("mcp")
    import httpx2

    token_file = workspace / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)

    async def raw_initialize(http, url, **headers):
        answer = await http.post(url, json=INITIALIZE, headers={**JSON_AND_EVENTS, **headers})
        return answer.status_code, answer.headers.get("mcp-session-id")

    async def scenario(url):
        async with httpx2.AsyncClient(timeout=30) as raw:
            for headers in ({}, {"Authorization": "Bearer wrong-token-0123456789"},
                            {"Authorization": f"Basic {TOKEN}"},
                            {"Authorization": f"Bearer {TOKEN}x"}):
                status, session = await raw_initialize(raw, url, **headers)
                assert (status, session) == (401, None), headers
            http, client = sdk_client(url, token=None)
            async with http:
                with pytest.raises(Exception) as unauthorized:
                    async with client:
                        pass
                assert "error response" in " ".join(map(str, leaves(unauthorized.value)))

            first_http, first = sdk_client(url, TOKEN)
            async with first_http, first:
                assert (await call(first, "run_inline", code="result = 6"))[1][
                    "return_value"] == 6
                second_http, second = sdk_client(url, TOKEN)
                async with second_http, second:
                    assert (await call(second, "run_inline", code="result = 7"))[1][
                        "return_value"] == 7
                    # Two sessions are open, the bound: a third is refused, by the SDK's
                    # client too.
                    status, _ = await raw_initialize(raw, url, Authorization=f"Bearer {TOKEN}")
                    assert status == 503
                    third_http, third = sdk_client(url, TOKEN)
                    async with third_http:
                        with pytest.raises(Exception) as crowded:
                            async with third:
                                pass
                        assert "Too many open sessions" in " ".join(
                            map(str, leaves(crowded.value)))
            # Both ended their sessions on leaving (DELETE): their places are free.
            fourth_http, fourth = sdk_client(url, TOKEN)
            async with fourth_http, fourth:
                assert (await call(fourth, "run_inline", code="result = 1"))[1][
                    "return_value"] == 1

            # A session left idle is closed after the timeout, and its place given back.
            status, idle = await raw_initialize(raw, url, Authorization=f"Bearer {TOKEN}")
            assert status == 200 and idle
            await asyncio.sleep(3)
            ping = {"jsonrpc": "2.0", "id": 2, "method": "ping"}
            late = await raw.post(url, json=ping, headers={
                **JSON_AND_EVENTS, "Authorization": f"Bearer {TOKEN}", "mcp-session-id": idle,
                "mcp-protocol-version": "2025-06-18"})
            assert late.status_code == 404
            for _ in range(2):
                status, _ = await raw_initialize(raw, url, Authorization=f"Bearer {TOKEN}")
                assert status == 200

    with http_server(workspace, "--max-sessions", "2", "--session-timeout", "1.5",
                     "--token-file", str(token_file)) as url:
        run(scenario(url))


def test_http_beyond_loopback_needs_a_token(tmp_path):
    """The server refuses to listen beyond loopback without a token, naming the flag;
    the token is never printed with the configuration."""
    refused = subprocess.run(SERVER + ["--transport", "http", "--host", "0.0.0.0"],
                             capture_output=True, text=True, env=child_env(), timeout=DEADLINE)
    assert refused.returncode == 2 and "--token-file" in refused.stderr, refused.stderr
    shown = subprocess.run(SERVER + ["--transport", "http", "--host", "::", "--token", TOKEN,
                                     "--print-config"],
                           capture_output=True, text=True, env=child_env(), timeout=DEADLINE)
    assert shown.returncode == 0, shown.stderr
    server = json.loads(shown.stdout)["server"]
    assert TOKEN not in shown.stdout and server["token"] == "(given)"
    assert (server["max_sessions"], server["session_timeout"]) == (16, 300.0)
    short = subprocess.run(SERVER + ["--token", "short", "--print-config"],
                           capture_output=True, text=True, env=child_env(), timeout=DEADLINE)
    assert short.returncode == 2 and "at least 16" in short.stderr
