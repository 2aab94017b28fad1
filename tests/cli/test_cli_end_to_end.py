"""The `ordermgr` tool in subprocesses, as a user runs it."""

import contextlib
import json
import os
import re
from pathlib import Path

import pytest

from cli_support import FILLS_DAY, HEADER, requires_store

DEMO_ROWS = len(FILLS_DAY.read_text(encoding="utf-8").splitlines()) - 1


def summary_counts(stdout):
    m = re.search(r"(\d+) new fills?, (\d+) duplicates? ignored, (?:(\d+) commissions? updated, )?(\d+) positions? closed", stdout)
    assert m, stdout
    return tuple(int(g or 0) for g in m.groups())


def test_import_the_sample_day(tool):
    r = tool("import", str(FILLS_DAY))
    assert r.returncode == 0, r.stderr
    new, dup, commissions, closed = summary_counts(r.stdout)
    assert (new + dup + commissions, dup, commissions, closed) == (DEMO_ROWS, 0, 1, 2)
    assert r.stderr == ""


@pytest.mark.parametrize(
    "args, code, message",
    [
        ([], 2, "required"),
        (["nonsense"], 2, "invalid choice"),
        (["clear"], 2, "--yes"),
        (["report", "--stop-pct", "10"], 2, "between 0 and 1"),
        (["orders", "--stop-pct", "x"], 2, "not a number"),
        (["import"], 2, "FILE"),
        (["import", "/no/such/file.csv"], 2, "no such file"),
        (["import", "-", "-"], 2, "only once"),
        (["import", "--map", "Symbol", "-"], 2, "is not SRC=FIELD"),
        (["import", "--map", "Symbol=ticker", "-"], 2, "'ticker' is not a field"),
        (["import", "--map", "A=key,B=key", "-"], 2, "two columns to 'key'"),
        (["import", "--map", "Symbol=key,Px=price", "-"], 2, "no column for orderid, qty"),
        (["import", "--tz", "Mars/Olympus", "-"], 2, "not a known time zone"),
        (["import", "--tz", "UTC", "--assume-utc", "-"], 2, "pass one"),
        (["import", "--time-format", "YYYYMMDD", "-"], 2, "no % directive"),
        # A file that opens but fails while being read (EIO, as from a failing disk).
        (["import", "/proc/self/mem"], 2, "/proc/self/mem: cannot read it (Input/output error)"),
    ],
)
def test_usage_errors(tool, args, code, message):
    r = tool(*args, stdin="")
    assert r.returncode == code, (r.stdout, r.stderr)
    assert message in r.stderr and "Traceback" not in r.stderr
    # The same status with nowhere to say why (`2>&-`).
    assert tool(*args, stdin="", closed=(2,)).returncode == code


@requires_store
@pytest.mark.parametrize(
    "args, message",
    [
        (["analyze", "NOPE"], "no open position under key 'NOPE'"),
        (["orders", "--order-id", "NOPE"], "no open position traded under order id"),
        (["pnl", "--marks", "/no/such/marks.csv"], "no such file"),
    ],
)
def test_lookup_errors(tool, write, args, message):
    assert tool("import", write("a.csv", HEADER + "A,1,10,5,,2024-03-05T09:30:00Z\n")).returncode == 0
    r = tool(*args)
    assert r.returncode in (1, 2), (r.stdout, r.stderr)
    assert message in r.stderr and "Traceback" not in r.stderr


MAPPED = "orderid=orderid,price=price,qty=qty"


@requires_store
@pytest.mark.parametrize(
    "args, redirect, code, message",
    [
        (["--portfolio", "New", "import", "{fills}", "{missing}"], "", 2, "{missing}: no such file"),
        (["--portfolio", "New", "import", "{fills}", "{dir}"], "", 2, "{dir}: is a directory, not a file of fills"),
        (["--portfolio", "New", "import", "{fills}", "-"], "<&-", 2, "-: there is no standard input to read"),
        # A column name in bytes that are not UTF-8 can match no header: wrong once, not once per file.
        (["--portfolio", "New", "import", "--map", f"Sym\udcffbol=key,{MAPPED}", "{fills}", "{fills}"], "", 2, "--map 'Sym\\xffbol=key,"),
        (["pnl", "--marks", "-"], "<&-", 2, "-: there is no standard input to read"),
        (["pnl", "--marks", "{latin1}"], "", 1, "{latin1}: is not UTF-8 text (invalid start byte at byte 14)"),
        (["positions", "--marks", "{dir}"], "", 2, "{dir}: is a directory, not a marks file"),
        (["pnl", "--marks", "/proc/self/mem"], "", 2, "/proc/self/mem: cannot read it (Input/output error)"),
        (["positions"], ">/dev/full", 1, "standard output: cannot write it ("),
        (["export"], ">/dev/full", 1, "standard output: cannot write it ("),
        (["export", "-o", "/dev/full"], "", 1, "/dev/full: cannot write it ("),
        # A disk that fills part way: the earlier export stays as it was, whole.
        (["export", "-o", "{earlier}"], "40000 bytes", 1, "{earlier}: cannot write it ("),
        (["history"], ">&-", 1, "there is no standard output to write to"),
    ],
)
def test_refused_in_one_line_leaving_everything_as_it_was(tool, write, tmp_path, args, redirect, code, message):
    """A file, an input or an output that cannot be used: the exit status and
    one line naming it, and no portfolio created and no fill recorded."""
    # With a bound on file sizes (above the store's 32 KiB shared memory), an export that outgrows it.
    file_size = int(redirect.split()[0]) if redirect.endswith(" bytes") else None
    rows = 1 if file_size is None else 1200
    fills = "".join(f"A,{i},10,5,,2024-03-05T09:30:00Z\n" for i in range(rows))
    assert tool("import", write("a.csv", HEADER + fills)).returncode == 0
    latin1 = tmp_path / "latin1.csv"
    latin1.write_bytes(b"key,price\nA,10\xa4\n")  # 10 euros in Latin-9
    paths = {
        "fills": write("b.csv", HEADER + "B,2,10,5,,2024-03-05T09:30:00Z\n"),
        "missing": str(tmp_path / "missing.csv"),
        "dir": str(tmp_path),
        "latin1": str(latin1),
        "earlier": write("earlier.csv", "an earlier export\n"),
    }
    files_before = sorted(os.listdir(tmp_path))

    def state():
        return sorted(os.listdir(tool.data_dir)), tool("export").stdout

    before = state()
    tool.env.pop("PYTHONUNBUFFERED", None)  # as a user runs it: output buffered, written at the end
    closed = {"<&-": (0,), ">&-": (1,)}.get(redirect, ())
    if "/dev/full" in redirect + " ".join(args) and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    with contextlib.ExitStack() as files:
        stdout = files.enter_context(open(redirect[1:], "w")) if redirect.startswith(">/") else None
        r = tool(*(a.format(**paths) for a in args), closed=closed, stdout=stdout, file_size=file_size)
    assert r.returncode == code and not r.stdout, (r.stdout, r.stderr)
    assert r.stderr.startswith("ordermgr: error: " + message.format(**paths)) and r.stderr.count("\n") == 1
    assert state() == before
    assert sorted(os.listdir(tmp_path)) == files_before
    assert Path(paths["earlier"]).read_text(encoding="utf-8") == "an earlier export\n"


@requires_store
@pytest.mark.parametrize("redirect", [">/dev/full", ">&-"])
def test_an_import_whose_summary_cannot_be_written_still_records_every_file(tool, write, redirect):
    """Standard output full or closed: every file is imported, and standard
    error says what was recorded."""
    if redirect == ">/dev/full" and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    a = write("a.csv", HEADER + "A,1,10,5,,2024-03-05T09:30:00Z\n")
    b = write("b.csv", HEADER + "B,1,10,5,,2024-03-05T09:30:00Z\n")
    tool.env.pop("PYTHONUNBUFFERED", None)
    with contextlib.ExitStack() as files:
        stdout = files.enter_context(open("/dev/full", "w")) if redirect == ">/dev/full" else None
        r = tool("import", a, b, stdout=stdout, closed=(1,) if redirect == ">&-" else ())
    assert r.returncode == 1 and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith("ordermgr: error: the import into portfolio Default was recorded (2 new fills, ")
    assert "but its summary could not be written: " in r.stderr
    assert [line.split(",")[2] for line in tool("export").stdout.splitlines()[1:]] == ["A", "B"]


def test_bad_rows_record_nothing_unless_skipped(tool, write):
    path = write("bad.csv", HEADER + "A,1,10,5,,2024-03-05T09:30:00Z\nA,2,10,5,,2024-03-05T09:30:00\nB,3,x,1,,\n")
    r = tool("import", path)
    assert r.returncode == 1
    assert f"{path}:3: timestamp" in r.stderr and f"{path}:4: price 'x' is not a number" in r.stderr
    assert "nothing was recorded" in r.stderr and "--skip-bad" in r.stderr
    assert summary_counts(r.stdout) == (0, 0, 0, 0)
    r = tool("import", "--skip-bad", path)
    assert r.returncode == 1 and "2 bad rows skipped" in r.stderr
    assert summary_counts(r.stdout) == (1, 0, 0, 0)
    r = tool("import", "--assume-utc", "--skip-bad", path)
    new, dup = summary_counts(r.stdout)[:2]
    assert new + dup == 2  # row 2 is a duplicate where the store keeps the first run


def test_stdin_and_jsonl(tool):
    lines = [
        {"key": "A", "orderid": 7, "price": 10, "qty": 5, "timestamp": "2024-03-05T09:30:00+01:00"},
        {"key": "B", "orderid": "x", "price": 2.5, "qty": -3},
    ]
    r = tool("import", "-", stdin="".join(json.dumps(x) + "\n" for x in lines))
    assert r.returncode == 0, r.stderr
    assert summary_counts(r.stdout) == (2, 0, 0, 0)
    # Keys 7 and "7" are two instruments: JSON objects keyed by text keep both.
    both = [{"key": 7, "orderid": 1, "price": 10, "qty": 5}, {"key": "7", "orderid": 1, "price": 20, "qty": -3}]
    assert tool("import", "-", stdin="".join(json.dumps(x) + "\n" for x in both)).returncode == 0
    report = json.loads(tool("report", "--json").stdout)
    assert report["7"]["qty"] == 3 and report["7 (int)"]["qty"] == 5
    assert json.loads(tool("debug", "--json").stdout)["summaries"].keys() == report.keys()


def test_a_file_with_a_bad_header_is_refused(tool, write):
    r = tool("import", write("h.csv", "key,orderid,price,qty,comission\nA,1,1,1,1\n"))
    assert r.returncode == 1 and "unknown column 'comission'" in r.stderr and "Traceback" not in r.stderr
    # A quote left open would take the later rows into one cell: the file is
    # refused whole, also with --skip-bad.
    r = tool("import", "--skip-bad", write("q.csv", 'key,orderid,price,qty\nA,1,10,1\nB,"2,10,1\nC,3,10,1\n'))
    assert r.returncode == 1 and "line 3: a quoted cell opened there runs to line 4" in r.stderr
    assert tool("positions").stdout.strip() == "No positions found."


def test_data_dir_defaults(tool, tmp_path):
    r = tool("import", str(FILLS_DAY), data_dir=False, env={"XDG_DATA_HOME": str(tmp_path / "xdg")})
    assert r.returncode == 0
    assert (tmp_path / "xdg" / "marlovent").is_dir()
    r = tool("import", str(FILLS_DAY), data_dir=False, env={"QUENTARIS_DATA_DIR": str(tmp_path / "q")})
    assert r.returncode == 0 and (tmp_path / "q").is_dir()
    r = tool("--data-dir", str(FILLS_DAY), "positions", data_dir=False)
    assert r.returncode == 1 and "is a file" in r.stderr


@requires_store
def test_reimport_records_nothing(tool):
    assert tool("import", str(FILLS_DAY)).returncode == 0
    r = tool("import", str(FILLS_DAY))
    assert r.returncode == 0
    assert summary_counts(r.stdout) == (0, DEMO_ROWS, 0, 0)


@requires_store
@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_export_then_import_elsewhere_gives_equal_positions(tool, tmp_path, fmt):
    assert tool("import", str(FILLS_DAY)).returncode == 0
    out = tmp_path / f"export.{fmt}"
    r = tool("export", "--format", fmt, "-o", str(out))
    assert r.returncode == 0 and r.stderr == ""
    r = tool("--portfolio", "copy", "import", str(out))
    assert r.returncode == 0, r.stderr
    a = json.loads(tool("positions", "--json").stdout)
    b = json.loads(tool("positions", "--json", "--portfolio", "copy").stdout)
    assert a == b and len(a) == 20


@requires_store
def test_every_command_on_the_sample_day(tool):
    assert tool("import", str(FILLS_DAY)).returncode == 0
    expect = {
        ("positions",): "| Key ",
        ("report",): "PORTFOLIO SUMMARY",
        ("report", "--stop-pct", "0.2"): "Stop %: 20.0%",
        ("spreads",): "Summary: 3 spreads, 12 single positions",
        ("health",): "SYSTEM HEALTH: HEALTHY",
        ("debug",): "ORDERMGR DEBUG SUMMARY",
        ("analyze", "AAPL"): "Consistency findings: none",
        ("orders",): "Group ",
        ("export",): "fill_id,order_id,key,price,qty,commission,timestamp,multiplier,currency",
        ("pnl",): "| Total USD ",
        ("history",): "| Total USD ",
    }
    for args, text in expect.items():
        r = tool(*args)
        assert r.returncode == 0, (args, r.stderr)
        assert text in r.stdout, args
    orders = tool("orders", "--order-id", "R4001", "--algo", "MKT").stdout.splitlines()
    assert [line.split()[0] for line in orders] == ["Group", "open", "close", "start", "stop"]
    # Legs follow the group's set order; the ratio spread is one unit of 1:2.
    assert "BUY 1 IWM 240419C00205000" in orders[1] and "SELL 2 IWM 240419C00210000" in orders[1]
    assert orders[4].endswith(tuple("0123456789")) and "' -5 MKT @ " in orders[4]


@requires_store
def test_json_outputs(tool):
    assert tool("import", str(FILLS_DAY)).returncode == 0
    positions = json.loads(tool("positions", "--json").stdout)
    aapl = next(p for p in positions if p["key"] == "AAPL")
    assert aapl["qty"] == 1200 and aapl["is_long"] and aapl["trades"][0]["commission"] == 4.95
    report = json.loads(tool("report", "--json").stdout)
    assert report["TSLA"]["is_long"] is False and report["TSLA"]["average_price"] < 0
    health = json.loads(tool("health", "--json").stdout)
    assert health["status"] == "healthy" and health["total_positions"] == 20
    analysis = json.loads(tool("analyze", "--json", "SPY 240315C00510000").stdout)
    assert [e["orderid"] for e in analysis["trade_flow"]] == ["V2001-1", "V2001-2"]
    assert analysis["calculations"]["qty_matches"] is True


@requires_store
def test_health_warnings_exit_one(tool, write):
    # Buy 10 at 100, sell 5 at 300: the average price turns negative.
    path = write("neg.csv", HEADER + "K,1,100,10,,2024-03-05T09:30:00Z\nK,2,300,-5,,2024-03-05T09:31:00Z\n")
    assert tool("import", path).returncode == 0
    r = tool("health")
    assert r.returncode == 1 and "SYSTEM HEALTH: WARNINGS" in r.stdout and "is negative" in r.stdout
    r = tool("analyze", "K")
    assert r.returncode == 1 and "Consistency findings:" in r.stdout


@requires_store
def test_clear(tool):
    assert tool("import", str(FILLS_DAY)).returncode == 0
    r = tool("clear", "--yes")
    assert r.returncode == 0 and "20 positions and 315 fills removed" in r.stdout
    assert tool("positions").stdout.strip() == "No positions found."
    # The ledger went too: the day imports again as new.
    assert summary_counts(tool("import", str(FILLS_DAY)).stdout)[1] == 0


def test_python_m_and_console_script_agree(tool):
    import shutil
    import subprocess

    script = shutil.which("ordermgr", path=os.path.dirname(__import__("sys").executable))
    if script is None:
        pytest.skip("console script not installed")
    r = subprocess.run([script, "--help"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == tool("--help", data_dir=False).stdout


@requires_store
def test_demo_script(tmp_path):
    import subprocess
    import sys

    demo = FILLS_DAY.parent / "demo.py"
    r = subprocess.run([sys.executable, str(demo), str(tmp_path / "demo")], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "315 new fills" in r.stdout and "ORDERMGR DEBUG SUMMARY" in r.stdout and "SYSTEM HEALTH: HEALTHY" in r.stdout
    assert r.stdout.count("\nGroup ") == 15 and r.stderr == ""


def test_a_portfolio_on_a_server(tool, pg_server):
    uri = pg_server.schema_uri()
    first = tool("import", str(FILLS_DAY), data_dir=False, env={"QUENTARIS_DATA_DIR": uri})
    assert first.returncode == 0, first.stderr
    again = tool("--data-dir", uri, "import", str(FILLS_DAY), data_dir=False)
    assert again.returncode == 0 and summary_counts(again.stdout) != summary_counts(first.stdout)
    secret = "pw-9f8e7d"
    from pg_server import free_port

    down = f"postgresql://postgres:{secret}@127.0.0.1:{free_port()}/postgres?password={secret}"
    r = tool("--data-dir", down, "positions", data_dir=False)
    assert r.returncode == 1 and "cannot open portfolio" in r.stderr and secret not in r.stderr + r.stdout
