"""What the store refuses, and what it must not: links and other users' files
at its file names (a data directory reached through a link is fine),
directories anyone may write, writes into a file that is no longer at its
path, writes to a store opened read-only (a file, or a server role that may
only read), passwords in messages, NUL characters that would cut a prefix, a
store missing a table, and a missing server portfolio in the tool. Read
errors that say nothing about the file are not reported as a file that is
not a store. A rolled-back block puts back the live positions a caller holds,
and registered classes leave nothing alive past the interpreter's exit."""

import contextlib
import io
import os
import re
import shutil
import stat
import string
import subprocess
import sys
import tempfile
import urllib.parse
import uuid

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

import marlovent.ordermgr as om
import zelph.dualcache as dc
from pg_server import free_port
from storetools import file_bytes, open_store, prefix, run_py  # noqa: F401

pytestmark = pytest.mark.sqlite_only  # the files of the SQLite store

ROOT = os.geteuid() == 0
NOBODY = 65534


def store_path(prefix, name="test"):
    return prefix + name + ".sqlite"


def snapshot(directory):
    """Names, modes and contents of every file under `directory`."""
    seen = {}
    for dirpath, dirs, files in os.walk(directory):
        for f in dirs + files:
            p = os.path.join(dirpath, f)
            st = os.lstat(p)
            body = file_bytes(p) if stat.S_ISREG(st.st_mode) else os.readlink(p) if stat.S_ISLNK(st.st_mode) else None
            seen[p] = (stat.S_IMODE(st.st_mode), body)
    return seen


# --- links and files of other users ---------------------------------------------


@pytest.fixture
def outside(tmp_path):
    d = tmp_path / "outside"
    d.mkdir()
    return d


def make_store_at(path):
    """A sound store with one entry, at `path` (prefix + name + .sqlite)."""
    d, base = os.path.split(path)
    s = dc.DualCache(cacheName=base[: -len(".sqlite")], cachePrefix=d + "/")
    s["theirs"] = 1
    s.close()


PLANTS = {
    "link to an empty file": lambda target: open(target, "wb").close(),
    "link to another store": make_store_at,
    "dangling link": lambda target: None,
}


@pytest.mark.parametrize("side", ["", "-wal", "-shm"])
@pytest.mark.parametrize("plant", list(PLANTS))
def test_a_link_at_a_store_file_name_is_refused_and_not_followed(prefix, outside, plant, side):
    target = str(outside / "target.sqlite")
    PLANTS[plant](target)
    os.makedirs(os.path.dirname(prefix))
    if side:  # a sound store whose side file is a planted link
        make_store_at(store_path(prefix))
        target += side
    os.symlink(target, store_path(prefix) + side)
    before = snapshot(outside), snapshot(os.path.dirname(prefix))
    for attempt in range(2):  # the second open must not finish what the first began
        with pytest.raises(dc.StoreError, match="symbolic link") as info:
            dc.DualCache(cacheName="test", cachePrefix=prefix)
        assert info.value.filename == store_path(prefix)
    assert (snapshot(outside), snapshot(os.path.dirname(prefix))) == before


def test_what_is_not_a_regular_file_is_refused(prefix):
    os.makedirs(store_path(prefix))
    with pytest.raises(dc.StoreError, match="not a regular file"):
        dc.DualCache(cacheName="test", cachePrefix=prefix)


@pytest.mark.skipif(not ROOT, reason="giving a file to another user needs root")
@pytest.mark.parametrize("side", ["", "-wal"])
def test_a_file_of_another_user_is_refused(prefix, side):
    path = store_path(prefix)
    make_store_at(path)
    if side:
        open(path + side, "wb").close()
    os.chown(path + side, NOBODY, NOBODY)
    before = snapshot(os.path.dirname(prefix))
    with pytest.raises(dc.StoreError, match=f"owned by user {NOBODY}, not by this user"):
        dc.DualCache(cacheName="test", cachePrefix=prefix)
    assert snapshot(os.path.dirname(prefix)) == before


@pytest.mark.parametrize("mode, refused", [(0o777, True), (0o1777, False), (0o775, False), (0o700, False)])
def test_a_directory_anyone_may_write_needs_the_sticky_bit(tmp_path, mode, refused):
    d = tmp_path / "shared"
    d.mkdir()
    os.chmod(d, mode)
    if refused:
        with pytest.raises(dc.StoreError, match="sticky bit"):
            dc.DualCache(cacheName="test", cachePrefix=str(d / "p-"))
        assert os.listdir(d) == []
    else:
        with dc.DualCache(cacheName="test", cachePrefix=str(d / "p-")) as s:
            s["k"] = 1


# --- the file removed or replaced while open --------------------------------------

READ_BACK = """
import sys, zelph.dualcache as dc
s = dc.DualCache(cacheName="test", cachePrefix=sys.argv[1])
print(sorted(s.items()))
"""


def gone_by_rmtree(path, tmp_path):
    shutil.rmtree(os.path.dirname(path))


def gone_by_rename(path, tmp_path):
    os.rename(path, tmp_path / "moved.sqlite")


def replaced(path, tmp_path):
    make_store_at(str(tmp_path / "other" / "test.sqlite"))
    for side in ("", "-wal", "-shm"):
        if os.path.exists(path + side):
            os.unlink(path + side)
    os.rename(tmp_path / "other" / "test.sqlite", path)


@pytest.mark.parametrize("op", ["assign", "delete", "clear", "update", "block"])
@pytest.mark.parametrize("gone", [gone_by_rmtree, gone_by_rename, replaced])
def test_a_write_into_a_file_no_longer_at_its_path_raises(tmp_path, prefix, gone, op):
    s = dc.DualCache(cacheName="test", cachePrefix=prefix)
    s["a"] = 1
    path = s.path
    gone(path, tmp_path)
    with pytest.raises(dc.StoreError, match="no longer at its path") as info:
        if op == "block":
            with s.transaction():
                s["b"] = 2
                s["c"] = 3
        else:
            {"assign": lambda: s.__setitem__("b", 2), "delete": lambda: s.__delitem__("a"),
             "clear": s.clear, "update": lambda: s.update(b=2, c=3)}[op]()
    assert info.value.filename == path
    # Nothing the failed write did shows, here or in a new process.
    assert dict(s.items()) == {"a": 1}
    if gone is replaced:  # the other file is not this store's to delete
        with pytest.raises(dc.StoreError, match="replaced by another file"):
            s.destroy()
    else:
        s.destroy()
    s.close()
    if os.path.exists(path):
        expected = "[('a', 1)]" if gone is not replaced else "[('theirs', 1)]"
        assert run_py(READ_BACK, prefix).stdout.strip() == expected


def test_the_order_manager_does_not_acknowledge_a_lost_fill(om, data_dir):
    mgr = om.OrderMgr("lost")
    mgr.add_trade("IBM", om.Trade(1, 100.0, 10, 1.0))
    shutil.rmtree(data_dir)
    with pytest.raises(dc.StoreError, match="no longer at its path"):
        mgr.add_trade("IBM", om.Trade(2, 101.0, 5, 1.0))
    assert [t.orderid for t in mgr.positions["IBM"].trades.values()] == [1]


# --- read errors are not format errors --------------------------------------------

UNREADABLE = """
import resource, signal, sys, zelph.dualcache as dc
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))   # no file may grow: as a full disk
try:
    dc.DualCache(cacheName="test", cachePrefix=sys.argv[1])
    print("opened")
except dc.StoreError as e:
    print(e.sqlite_errorname, e)
"""


def test_an_io_error_at_open_is_not_called_a_foreign_file(prefix):
    s = dc.DualCache(cacheName="test", cachePrefix=prefix)
    s["kept"] = 1
    s.close()
    before = file_bytes(store_path(prefix))
    out = run_py(UNREADABLE, prefix).stdout.strip()
    assert out.startswith("SQLITE_IOERR") and "cannot read the store" in out, out
    assert "not a DualCache store" not in out
    assert file_bytes(store_path(prefix)) == before
    with dc.DualCache(cacheName="test", cachePrefix=prefix) as s:
        assert dict(s.items()) == {"kept": 1}


# --- read-only copies -------------------------------------------------------------


def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True)


@pytest.fixture
def mount_point():
    """A tmpfs the test fills and then makes read-only with remount(ro)."""
    d = tempfile.mkdtemp(dir="/tmp")
    if not ROOT or sh(f"mount -t tmpfs -o size=8m,mode=0700 tmpfs {d}").returncode != 0:
        os.rmdir(d)
        pytest.skip("cannot mount a tmpfs here")

    def make_read_only():
        if sh(f"mount -o remount,ro {d}").returncode != 0:
            pytest.skip("cannot remount the tmpfs read-only here")

    yield d, make_read_only
    sh(f"umount {d}")
    os.rmdir(d)


def check_read_only(s, expected):
    assert s.read_only
    assert dict(s.items()) == expected and len(s) == len(expected) and "a" in s
    with s.transaction():  # a block that only reads works
        assert s["a"] == expected["a"]
    lives = {k: s[k] for k in s}
    for write in (lambda: s.__setitem__("b", 1), lambda: s.__delitem__("a"), s.clear, lambda: s.pop("a"),
                  lambda: s.update(z=1), lambda: s.setdefault("n", 1), s.popitem, s.destroy):
        with pytest.raises(dc.StoreError, match="the store is read-only"):
            write()
    with s.transaction():
        with pytest.raises(dc.StoreError, match="the store is read-only"):
            s["b"] = 1
    assert all(s[k] is v for k, v in lives.items())  # nothing forgotten, nothing changed


def test_a_store_on_a_read_only_mount_opens_for_reading(mount_point, tmp_path):
    d, make_read_only = mount_point
    with dc.DualCache(cacheName="closed", cachePrefix=d + "/p-") as s:
        s["a"] = [1, 2.5, "x"]
    # A copy taken while a store was open: its log holds the last write.
    src = tmp_path / "src"
    live = dc.DualCache(cacheName="snapshot", cachePrefix=str(src) + "/p-")
    live["a"] = {"k": (1, 2)}
    for f in os.listdir(src):
        shutil.copy(src / f, d)
    shutil.copy(src / "p-snapshot.sqlite", d + "/p-nolog.sqlite")
    shutil.copy(src / "p-snapshot.sqlite-wal", d + "/p-nolog.sqlite-wal")
    live.close()
    make_read_only()
    before = snapshot(d)

    with dc.DualCache(cacheName="closed", cachePrefix=d + "/p-") as s:
        check_read_only(s, {"a": [1, 2.5, "x"]})
    with dc.DualCache(cacheName="snapshot", cachePrefix=d + "/p-") as s:
        check_read_only(s, {"a": {"k": (1, 2)}})
    # A log without its shared-memory file cannot be read on read-only media.
    with pytest.raises(dc.StoreError, match="write-ahead log"):
        dc.DualCache(cacheName="nolog", cachePrefix=d + "/p-")
    with pytest.raises(dc.StoreError, match="cannot create the store file"):
        dc.DualCache(cacheName="missing", cachePrefix=d + "/p-")
    assert snapshot(d) == before


READ_ONLY_FILE = """
import os, sys, zelph.dualcache as dc
if os.geteuid() == 0:          # root ignores permissions: act as the file's owner
    os.setgid(65534); os.setuid(65534)
s = dc.DualCache(cacheName="test", cachePrefix=sys.argv[1])
print(s.read_only, sorted(s.items()))
try:
    s["b"] = 2
except dc.StoreError as e:
    print(e)
"""


@pytest.mark.parametrize("file_mode", [0o444, 0o644], ids=["read-only file", "writable file"])
def test_a_read_only_file_opens_for_reading(file_mode):
    """A file in a directory that cannot be written opens read-only, also
    when the file itself could be written (SQLite cannot make the side files
    a writer needs there)."""
    d = tempfile.mkdtemp(dir="/tmp")  # reachable by another user
    try:
        prefix = d + "/p-"
        with dc.DualCache(cacheName="test", cachePrefix=prefix) as s:
            s["a"] = 1
        os.chmod(store_path(prefix), file_mode)
        os.chmod(d, 0o555)
        if ROOT:
            os.chown(store_path(prefix), NOBODY, NOBODY)
        before = snapshot(d)
        out = run_py(READ_ONLY_FILE, prefix).stdout.splitlines()
        assert out[0] == "True [('a', 1)]"
        assert "the store is read-only" in out[1]
        assert snapshot(d) == before
    finally:
        os.chmod(d, 0o755)
        shutil.rmtree(d)


# --- a data directory reached through a link --------------------------------------


def linked_disk(base):
    """base/data -> base/disk, a private directory."""
    (base / "disk").mkdir(mode=0o700)
    os.symlink(base / "disk", base / "data")
    return base / "data", base / "disk"


def under_a_link(base):
    data, disk = linked_disk(base)
    return data / "book" / "2024", disk / "book" / "2024"


def link_to_a_link(base):
    data, disk = linked_disk(base)
    os.symlink(data, base / "home")
    return base / "home", disk


def link_to_a_shared_directory(base):
    (base / "shared").mkdir()
    os.chmod(base / "shared", 0o777)  # anyone may write, no sticky bit
    os.symlink(base / "shared", base / "data")
    return base / "data", base / "shared"


LAYOUTS = {  # how the data directory is reached -> (directory, the real one); refused when last
    "is a link": (linked_disk, False),
    "lies under a link": (under_a_link, False),
    "is a link to a link": (link_to_a_link, False),
    "links to a directory anyone may write": (link_to_a_shared_directory, True),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_data_directory_reached_through_a_link(tmp_path, layout):
    make, refused = LAYOUTS[layout]
    directory, real = make(tmp_path)
    prefix = str(directory) + "/p-"
    if refused:  # the checks apply to the resolved directory
        with pytest.raises(dc.StoreError, match="sticky bit"):
            dc.DualCache(cacheName="test", cachePrefix=prefix)
        assert not os.path.exists(real) or os.listdir(real) == []
        return
    with dc.DualCache(cacheName="test", cachePrefix=prefix) as s:
        s["a"] = 1
        with s.transaction():
            s["b"] = 2
        assert s.path == str(real.resolve() / "p-test.sqlite")
    assert dc.DualCache.exists(cacheName="test", cachePrefix=prefix)
    assert run_py(READ_BACK, prefix).stdout.strip() == "[('a', 1), ('b', 2)]"
    # A link at a store file itself is still refused, under a linked directory too.
    os.symlink(real / "p-test.sqlite", real / "p-other.sqlite")
    with pytest.raises(dc.StoreError, match="symbolic link"):
        dc.DualCache(cacheName="other", cachePrefix=prefix)


# --- passwords in a server URI ------------------------------------------------------

# What a URI treats apart, what libpq's messages about a URI quote with ('"'),
# and escapes libpq refuses ("%" before letters, "%00").
SPECIAL = list("/@#?:%&=\"[]") + ["%00"]


def password_forms(pg_server, password):
    """The ways a URI may carry `password` as written, without percent-encoding."""
    host = f"127.0.0.1:{pg_server.port}"
    return {
        "user information": f"postgresql://postgres:{password}@{host}/postgres",
        "password= parameter": f"postgresql://postgres@{host}/postgres?password={password}",
        "password= among others": f"postgresql://postgres@{host}/postgres?connect_timeout=5&password={password}"
                                  "&application_name=desk",
        "on a server that is down": f"postgresql://postgres:{password}@127.0.0.1:{free_port()}/postgres",
        # URIs libpq cannot read, its message quoting all of the URI
        "an unclosed IPv6 host": f"postgresql://postgres:{password}@[::1/postgres",
        "a quote after an IPv6 host": f'postgresql://postgres:{password}@[::1]"/postgres',
    }


def shown_texts(uri):
    """Everything the store and the tool show about a store at `uri`."""
    texts = [dc._shown_prefix(uri + "/p-")]
    try:
        s = dc.DualCache(cacheName="pw", cachePrefix=uri + "/p-")
    except dc.StoreError as e:
        texts += [str(e), repr(e), str(e.filename)]
    else:
        texts += [repr(s), s.path, s.cachePrefix, repr(s.map("m"))]
        s.close()
    from marlovent.cli import main

    saved = os.environ.get("QUENTARIS_DATA_DIR")
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            main(["--data-dir", uri, "--portfolio", "missing-" + uuid.uuid4().hex[:6], "positions"])
    finally:
        os.environ.pop("QUENTARIS_DATA_DIR", None)
        if saved is not None:
            os.environ["QUENTARIS_DATA_DIR"] = saved
    return texts + [out.getvalue(), err.getvalue()]


@settings(max_examples=60)
@example(pieces=["aaaaa", "Zq9SECR", "zzzzz"], separators=['"', "%"])
@given(pieces=st.lists(st.text(alphabet=string.ascii_letters + string.digits, min_size=5, max_size=8), min_size=1,
                       max_size=4),
       separators=st.lists(st.sampled_from(SPECIAL), min_size=1, max_size=4))
def test_a_password_written_as_it_is_is_never_shown(pg_server, pieces, separators):
    # Pieces of letters and digits between the characters a URI treats apart:
    # none of them, nor the whole password, may show anywhere.
    password = "".join(p + s for p, s in zip(pieces, separators + [""] * len(pieces)))
    fragments = [p for p in pieces] + [password]
    for form, uri in password_forms(pg_server, password).items():
        for text in shown_texts(uri):
            leaked = [f for f in fragments if f in text]
            assert not leaked, (form, text)
            assert not re.search(r"://\.\.(?!\.)", text), (form, text)  # a URI hidden whole shows as "://..."


NUL_PREFIXES = {  # where the NUL is -> the prefix, from a data directory or a server URI
    "file: in a directory": lambda d: d + "/d\x00ir/p-",
    "file: in the file name": lambda d: d + "/p\x00-",
    "server: in a parameter": lambda uri: uri + "&application_name=a\x00b/p-",
    "server: in the database name": lambda uri: uri.replace("/postgres?", "/post\x00gres?") + "/p-",
    "server: in the name prefix": lambda uri: uri + "/p\x00-",
}


@pytest.mark.parametrize("where", list(NUL_PREFIXES))
def test_a_nul_character_that_would_cut_the_prefix_is_refused(request, tmp_path, where):
    on_server = where.startswith("server")
    if on_server:
        server = request.getfixturevalue("pg_server")
        uri = server.schema_uri()
        prefix = NUL_PREFIXES[where](uri)
    else:
        prefix = NUL_PREFIXES[where](str(tmp_path))
    for attempt in (lambda: dc.DualCache(cacheName="n", cachePrefix=prefix),
                    lambda: dc.DualCache.exists(cacheName="n", cachePrefix=prefix)):
        with pytest.raises(ValueError, match="NUL"):
            attempt()
    if on_server:  # nothing was made anywhere
        schema = urllib.parse.unquote(uri.rsplit("%3D", 1)[1])[1:-1]
        assert server.sql(f"SELECT count(*) FROM pg_tables WHERE schemaname = '{schema}'") == "0"
    else:
        assert os.listdir(tmp_path) == []


# --- a server role that may only read; opening writes nothing -----------------------

BOOK = {"": {"AAPL": (100, 187.5), "IBM": (50, 190.25)}, "fills": {"F-1": ("AAPL", 100)}}


def schema_snapshot(server, schema):
    """The schema's tables with every row of the store's tables."""
    names = server.sql(f"SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = '{schema}'")
    return names, [server.sql(f'SELECT * FROM "{schema}".{t} ORDER BY 1, 2') for t in names.split(",") if t]


# What a role other than the owner is granted on the tables: a grant of the
# tables alone does not let it take ids from their sequences, so it may
# only read too.
GRANTED = {"reader": "SELECT", "tables only": "SELECT, INSERT, UPDATE, DELETE"}


@pytest.mark.parametrize("store", ["there", "not there", "in a schema without tables"])
@pytest.mark.parametrize("role", ["owner", *GRANTED])
def test_opening_a_server_store_writes_nothing_and_a_reader_reads(pg_server, role, store):
    schema = "o_" + uuid.uuid4().hex[:10]
    base = pg_server.schema_uri(schema) + "/p-"
    if store != "in a schema without tables":
        with dc.DualCache(cacheName="book" if store == "there" else "other", cachePrefix=base) as s:
            for m, content in BOOK.items():
                s.map(m).update(content)
    reads_only = role != "owner"
    if reads_only:
        reader = "r_" + uuid.uuid4().hex[:10]
        pg_server.sql(f'CREATE ROLE {reader} LOGIN; GRANT USAGE ON SCHEMA "{schema}" TO {reader};'
                      f'GRANT {GRANTED[role]} ON ALL TABLES IN SCHEMA "{schema}" TO {reader}')
        base = base.replace("postgresql://postgres@", f"postgresql://{reader}@")
    expected = BOOK if store == "there" else {"": {}, "fills": {}}
    before = schema_snapshot(pg_server, schema)

    s = dc.DualCache(cacheName="book", cachePrefix=base)
    assert s.read_only == reads_only
    assert dc.DualCache.exists(cacheName="book", cachePrefix=base) == (store == "there")
    assert schema_snapshot(pg_server, schema) == before
    # A reader's block takes no lock, at any depth; the owner's locks the row (made, then taken back).
    with s.transaction(), s.batch():
        assert {m: dict(s.map(m)) for m in BOOK} == expected
    assert s.map_names() == (sorted(BOOK) if store == "there" else [])
    try:  # a first write that rolls back leaves no row (tables made for it stay, empty)
        with s.transaction():
            s.map("fills")["F-2"] = ("IBM", 50)
            s["MSFT"] = (10, 410.0)
            raise RuntimeError("busted")
    except (RuntimeError, dc.StoreError) as e:
        assert ("read-only (this role may only read its tables)" in str(e)) == reads_only
    assert {m: dict(s.map(m)) for m in BOOK} == expected
    after = schema_snapshot(pg_server, schema)
    assert after == before or (before[0] == "" and not reads_only and after[1] == [""] * 4)
    if reads_only:
        for write in (lambda: s.__setitem__("x", 1), lambda: s.map("fills").__setitem__("x", 1), s.clear,
                      lambda: s.update(x=1), s.destroy):
            with pytest.raises(dc.StoreError, match="the store is read-only"):
                write()
        with s.batch():  # a write refused in a nested level leaves the block reading on
            with pytest.raises(dc.StoreError, match="the store is read-only"), s.transaction():
                s.map("fills")["x"] = 1
            assert {m: dict(s.map(m)) for m in BOOK} == expected
        assert schema_snapshot(pg_server, schema) == before
    else:  # the first write that commits makes the store, seen by another connection
        s["MSFT"] = (10, 410.0)
        assert dc.DualCache.exists(cacheName="book", cachePrefix=base)
        with dc.DualCache(cacheName="book", cachePrefix=base) as other:
            assert other["MSFT"] == (10, 410.0)
        with dc.DualCache(cacheName="fresh", cachePrefix=base) as fresh:  # made by a write as dear as any other
            costs = []
            for value in (1, 2):
                trips = fresh._stats()["round_trips"]
                fresh["MSFT"] = value
                costs.append(fresh._stats()["round_trips"] - trips)
            assert costs == [2, 2]
        # every store made here is in the current format from its first row
        assert pg_server.sql(f'SELECT string_agg(DISTINCT format::text, \',\') FROM "{schema}".dualcache_stores') == "2"
    s.close()


# --- a store missing one of its tables ----------------------------------------------

DROPPED = {  # engine, table dropped -> what the error names
    ("sqlite", "map0_items"): "the file has no items table",
    ("sqlite", "map0_stamped_entries"): "the file has no entries table",
    ("sqlite", "map0_gone_entries"): "the file has no removed entries table",
    ("sqlite", "map1_gone_entries_stamp"): "the file has no trigger that stamps removed entries of the map 'fills'",
    ("sqlite", "meta"): "the file has no meta table",
    ("sqlite", "shapes"): "the file has no shapes table",
    ("sqlite", "maps"): "the file has no maps table",
    ("sqlite", "map1_items"): "the file has no items table of the map 'fills'",
    # a map's row deleted, its tables left
    ("sqlite", "maps row 'fills'"): "the file has the tables map1_stamped_entries, map1_items and "
                                    "map1_gone_entries of a map that has no row in the maps table",
    ("postgresql", "dualcache_items"): "has the store's tables but no dualcache_items table",
    ("postgresql", "dualcache_tags"): "has the store's tables but no dualcache_tags table",
}


@pytest.mark.parametrize("engine, table", list(DROPPED))
def test_a_store_missing_a_table_is_refused_naming_it(request, tmp_path, engine, table):
    import sqlite3

    if engine == "sqlite":
        prefix = str(tmp_path) + "/p-"
        take = lambda: snapshot(str(tmp_path))  # noqa: E731
    else:
        server = request.getfixturevalue("pg_server")
        schema = "m_" + uuid.uuid4().hex[:10]
        prefix = server.schema_uri(schema) + "/p-"
        take = lambda: schema_snapshot(server, schema)  # noqa: E731
    with dc.DualCache(cacheName="book", cachePrefix=prefix) as s:
        for m, content in BOOK.items():
            s.map(m).update(content)
        path = s.path
    if engine == "sqlite":
        with contextlib.closing(sqlite3.connect(path)) as con:
            if table.startswith("maps row"):
                con.execute("DELETE FROM maps WHERE CAST(name AS TEXT) = 'fills'")
            else:
                con.execute(f"DROP {'TRIGGER' if table.endswith('_stamp') else 'TABLE'} {table}")
            con.commit()
    else:
        server.sql(f'DROP TABLE "{schema}".{table}')
    before = take()
    for attempt in range(2):
        with pytest.raises(dc.StoreError, match=DROPPED[engine, table]) as info:
            dc.DualCache(cacheName="book", cachePrefix=prefix)
        assert info.value.filename == path
    assert take() == before



# --- registered classes keep nothing alive past the interpreter's exit --------------

REGISTERED = """
import sys, zelph.dualcache as dc
import marlovent.ordermgr as om

class Fill:
    def __init__(self, key, qty):
        self.key, self.qty = key, qty

class MyPosition(om.Position):
    pass

dc.register(Fill, to_fields=lambda f: (f.key, f.qty), from_fields=lambda cls, fields: cls(*fields))
dc.register(MyPosition)
store = dc.DualCache(cacheName="reg", cachePrefix=sys.argv[1])
store["f"] = Fill("IBM", 100)
store["p"] = MyPosition("IBM")
book = store.map("book")
book["f"] = Fill("MSFT", 5)
print(store["f"].qty, type(store["p"]).__name__, book["f"].key)
"""


def test_registered_classes_leave_no_leak_warning_at_exit(tmp_path):
    for run in range(2):  # writing, then reading in a new process
        r = subprocess.run([sys.executable, "-X", "dev", "-c", REGISTERED, str(tmp_path) + "/p-"],
                           capture_output=True, text=True, timeout=120)
        assert (r.returncode, r.stdout, r.stderr) == (0, "100 MyPosition MSFT\n", "")


# --- the tool on a server portfolio that does not exist ------------------------------


@pytest.mark.parametrize("command", [["positions"], ["report"], ["health"], ["pnl"], ["analyze", "IBM"],
                                     ["clear", "--yes"]], ids=" ".join)
def test_the_tool_refuses_a_missing_server_portfolio_and_creates_nothing(pg_server, tmp_path, command):
    schema = "c_" + uuid.uuid4().hex[:10]
    uri = pg_server.schema_uri(schema)
    with dc.DualCache(cacheName="Other", cachePrefix=uri + "/positions-") as s:
        s["x"] = 1  # the schema holds another portfolio
    before = schema_snapshot(pg_server, schema)
    env = {k: v for k, v in os.environ.items() if k != "QUENTARIS_DATA_DIR"}
    env["HOME"] = str(tmp_path)
    r = subprocess.run([sys.executable, "-m", "marlovent", "--data-dir", uri, "--portfolio", "typo name", *command],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 1, r.stderr
    assert "no portfolio 'Typo-Name' in postgresql://postgres@127.0.0.1" in r.stderr
    assert "(the portfolios there are: Other. Pick one with --portfolio NAME" in r.stderr
    assert schema_snapshot(pg_server, schema) == before


# --- a rolled-back block puts back the live positions a caller holds ----------------

KEYS, ORDERS = ("IBM", "MSFT"), range(8)


def book_of(position):
    return {oid: (t.price, t.qty, t.commission) for oid, t in position.trades.items()}


class RolledBackBlocks(RuleBasedStateMachine):
    """add_trade and update_commission inside nested batch() blocks that end
    normally or by an exception, against a model of what the store holds.
    The positions held at the start of a level show, after it rolled back,
    what they showed then, and are still the ones the store gives (later
    fills reach them)."""

    def __init__(self):
        super().__init__()
        self.mgr = om.OrderMgr("rollback " + uuid.uuid4().hex[:8])
        self.store = self.mgr.positions
        self.levels = []  # per open level: (its transaction, the model at its start, positions held then)
        self.model = {}   # key -> {orderid: (price, qty, commission)}

    def held_now(self):
        return [(k, self.store[k], book_of(self.store[k])) for k in KEYS if k in self.store]

    @rule(key=st.sampled_from(KEYS), oid=st.sampled_from(ORDERS), qty=st.sampled_from([-2, -1, 1, 2]),
          price=st.sampled_from([10.0, 11.5]), fail=st.booleans())
    def add_trade(self, key, oid, qty, price, fail):
        book = self.model.get(key, {})
        if fail:  # the store refuses the write: nothing changes
            self.store._fail_writes(0)
            try:
                self.mgr.add_trade(key, om.Trade(oid, price, qty, 0.5))
            except dc.StoreError:
                pass
            self.store._fail_writes(-1)
            return
        self.mgr.add_trade(key, om.Trade(oid, price, qty, 0.5))
        if oid in book:
            return
        book = {**book, oid: (price, qty, 0.5)}
        if sum(q for _, q, _ in book.values()) == 0:
            self.model.pop(key, None)
        else:
            self.model[key] = book

    @rule(key=st.sampled_from(KEYS), oid=st.sampled_from(ORDERS), commission=st.sampled_from([0.0, 2.25]))
    def update_commission(self, key, oid, commission):
        if oid not in self.model.get(key, {}):
            with pytest.raises(KeyError):
                self.mgr.update_commission(key, oid, commission)
            return
        self.mgr.update_commission(key, oid, commission)
        price, qty, _ = self.model[key][oid]
        self.model[key] = {**self.model[key], oid: (price, qty, commission)}

    @precondition(lambda self: len(self.levels) < 3)
    @rule()
    def begin(self):
        block = self.store.batch()
        block.__enter__()
        self.levels.append((block, {k: dict(b) for k, b in self.model.items()}, self.held_now()))

    @precondition(lambda self: self.levels)
    @rule(fails=st.booleans())
    def end(self, fails):
        block, at_start, held = self.levels.pop()
        if fails:
            error = RuntimeError("the block failed")
            block.__exit__(RuntimeError, error, None)
            self.model = at_start
            for key, position, shown in held:  # the live objects show again what they showed, and stay the store's
                assert book_of(position) == shown, key
                assert self.store[key] is position, key
        else:
            block.__exit__(None, None, None)

    @invariant()
    def the_store_shows_the_model(self):
        assert {k: book_of(p) for k, p in self.store.items()} == self.model

    def teardown(self):
        while self.levels:
            self.levels.pop()[0].__exit__(None, None, None)
        self.store.destroy()


@pytest.mark.parametrize("engine", ["sqlite", "postgresql"])
def test_a_rolled_back_block_puts_back_the_positions_a_caller_holds(request, tmp_path, monkeypatch, engine):
    data = request.getfixturevalue("pg_server").schema_uri() if engine == "postgresql" else str(tmp_path)
    monkeypatch.setenv("QUENTARIS_DATA_DIR", data)
    run_state_machine_as_test(RolledBackBlocks, settings=settings(max_examples=40 if engine == "sqlite" else 15,
                                                                   stateful_step_count=30, deadline=None))
