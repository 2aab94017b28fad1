"""What only a store on a PostgreSQL server has: names that stay names, no
password in any message, owner-only tables, TLS, and the faults of a
network: a server that stops and comes back, a connection lost after the
commit was sent, a server that never answers."""

import datetime as dt
import os
import shutil
import socket
import subprocess
import threading
import urllib.parse
import uuid

import pytest
from hypothesis import example, given, settings, strategies as st

import marlovent.ordermgr as om
import zelph.dualcache as dc
from pg_server import PgServer, bin_dir, free_port
from storetools import run_py, sealed_key

pytestmark = pytest.mark.skipif(bin_dir() is None, reason="PostgreSQL is not installed (make test installs it)")

HOSTILE = ["'; DROP TABLE dualcache_entries; --", 'a"b', "x\x00y", "\\", "%s%n", "$1", "🙂 ü", "\udc80", "é" * 3000,
           "dualcache_stores", ""]


def tables(server, schema):
    return server.sql(f"SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = '{schema}'")


def schema_of(uri):
    quoted = urllib.parse.unquote(uri.split("search_path%3D")[1]).replace("\\ ", " ")
    return quoted[1:-1].replace('""', '"')


def test_hostile_names_stay_names(pg_server):
    uri = pg_server.schema_uri()
    made = []
    for i, name in enumerate(HOSTILE):
        for prefix in ("p-", "q'--"):
            s = dc.DualCache(cacheName=name, cachePrefix=f"{uri}/{prefix}")
            s["who"] = (prefix, name)
            made.append(s)
    for s in made:
        s.close()
    for name in HOSTILE:
        for prefix in ("p-", "q'--"):
            with dc.DualCache(cacheName=name, cachePrefix=f"{uri}/{prefix}") as s:
                assert dict(s) == {"who": (prefix, name)}
    assert tables(pg_server, schema_of(uri)) == "dualcache_entries,dualcache_items,dualcache_stores,dualcache_tags"
    assert pg_server.sql(f"SELECT count(*) FROM \"{schema_of(uri)}\".dualcache_stores") == str(2 * len(HOSTILE))


def test_a_quoted_schema_name_is_an_identifier(pg_server):
    uri = pg_server.schema_uri('we"ird; sch')
    with dc.DualCache(cacheName="n", cachePrefix=uri + "/p-") as s:
        s["k"] = 1
    assert "dualcache_entries" in tables(pg_server, 'we"ird; sch'.replace("'", "''"))


def test_passwords_never_shown(pg_server):
    secret = "s3cr3t-Pa55"
    # Trust authentication ignores the password: the store opens.
    uri = pg_server.uri.replace("postgres@", f"postgres:{secret}@") + "?password=" + secret
    s = dc.DualCache(cacheName="pw", cachePrefix=uri + "/p-")
    s["k"] = 1
    shown = [repr(s), s.path]
    s.destroy()
    with pytest.raises(dc.StoreError) as closed:
        s["k"]
    down = f"postgresql://postgres:{secret}@127.0.0.1:{free_port()}/postgres/p-"
    with pytest.raises(dc.StoreError) as refused:
        dc.DualCache(cacheName="pw", cachePrefix=down)
    assert refused.value.sqlstate == "08001"
    shown += [str(closed.value), str(refused.value), refused.value.filename, repr(refused.value)]
    assert all(secret not in text for text in shown), shown
    assert f"127.0.0.1:{pg_server.port}/postgres/p-" in repr(shown[0])


def test_tables_are_owner_only(pg_server):
    uri = pg_server.schema_uri()
    with dc.DualCache(cacheName="x", cachePrefix=uri + "/p-") as s:
        s["k"] = 1  # the first write makes the tables
    schema = schema_of(uri)
    pg_server.sql("DO $$BEGIN CREATE ROLE someone_else LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END$$")
    pg_server.sql(f'GRANT USAGE ON SCHEMA "{schema}" TO someone_else')
    for t in ("dualcache_stores", "dualcache_tags", "dualcache_entries", "dualcache_items"):
        acl = pg_server.sql(f"SELECT relacl FROM pg_class WHERE oid = '\"{schema}\".{t}'::regclass")
        assert "=" in acl and not acl.lstrip("{").startswith("=") and ",=" not in acl, acl  # no PUBLIC grant
        assert pg_server.sql(f"SELECT has_table_privilege('someone_else', '\"{schema}\".{t}', 'SELECT')") == "f"


def test_damaged_value_is_a_store_error(pg_server):
    uri = pg_server.schema_uri()
    with dc.DualCache(cacheName="d", cachePrefix=uri + "/p-") as s:
        s["k"] = [1, 2]
        s["ok"] = 1
    key = sealed_key(b"\x06\x01k").hex()
    pg_server.sql(f"UPDATE \"{schema_of(uri)}\".dualcache_entries SET value = '\\xfe01' WHERE key = '\\x{key}'")
    with dc.DualCache(cacheName="d", cachePrefix=uri + "/p-") as s:
        with pytest.raises(dc.StoreError, match="damaged stored value"):
            s["k"]
        assert s["ok"] == 1


@pytest.fixture
def own_server():
    """A server of the test's own, to stop and restart."""
    server = PgServer()
    server.start()
    yield server
    server.remove()


def test_server_stopped_mid_run_then_back(own_server):
    uri = own_server.schema_uri()
    s = dc.DualCache(cacheName="book", cachePrefix=uri + "/p-")
    s["a"] = 1
    own_server.stop()
    # The first write finds the session ended: it sent nothing (lost, not an
    # outcome unknown); the next operations cannot connect.
    for op, state in ((lambda: s.__setitem__("b", 2), "08006"), (lambda: s["a"], "08001"), (lambda: len(s), "08001")):
        with pytest.raises(dc.StoreError) as info:
            op()
        assert info.value.sqlstate == state and f"SQLSTATE {state}" in str(info.value)
    own_server.start()
    assert s["a"] == 1 and "b" not in s  # connected again, nothing half-done
    s["b"] = 2
    assert s._stats()["reconnects"] >= 1

    # The session ended by the server while idle, by a restart or by
    # pg_terminate_backend (waited for): the same for a write, and for a
    # keyed block (a durable fill) whose commit goes out with its first
    # statements. The next write goes on.
    terminate = ("SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity"
                 " WHERE application_name = 'zelph.dualcache'")

    def keyed_block():
        with s._write_transaction("a"):
            s["a"] = s["a"] + 1

    for end in (own_server.restart, lambda: own_server.sql(terminate)):
        for write in (lambda: s.__setitem__("c", 3), keyed_block):
            end()
            with pytest.raises(dc.StoreError) as info:
                write()
            assert info.value.sqlstate == "08006"
            assert s["a"] == 1 and "c" not in s
    s["c"] = 3
    keyed_block()
    assert s["a"] == 2

    # Lost inside a block: the block's writes are gone, and it says so.
    with pytest.raises(dc.StoreError):
        with s.transaction():
            s["d"] = 4
            own_server.restart()
            s["e"] = 5
    assert dict(s) == {"a": 2, "b": 2, "c": 3}
    with dc.DualCache(cacheName="book", cachePrefix=uri + "/p-") as fresh:
        assert dict(fresh) == {"a": 2, "b": 2, "c": 3}
    s.close()


def test_a_server_started_again_is_read_afresh(own_server):
    """A commit that others wait for reaches the disk after their wait ends,
    so a server that crashed may come back without a write a connection
    already read, and a later write can bring the same version and change
    count back with other content (replayed here by hand). A connection
    opened again to a server that started since reads everything afresh."""
    uri = own_server.schema_uri()
    schema = schema_of(uri)
    reader, writer = (dc.DualCache(cacheName="book", cachePrefix=uri + "/p-") for _ in range(2))
    writer["k"] = 1
    assert reader["k"] == 1
    counts = f'SELECT version FROM "{schema}".dualcache_entries; SELECT changes FROM "{schema}".dualcache_stores'
    before = own_server.sql(counts).split()
    writer["k"] = 7
    own_server.stop("immediate")
    own_server.start()
    version, changes = before
    own_server.sql(f'UPDATE "{schema}".dualcache_entries SET version = {version};'
                   f' UPDATE "{schema}".dualcache_stores SET changes = {changes}')
    assert own_server.sql(counts).split() == before
    try:
        seen = reader["k"]
    except dc.StoreError as e:  # (the first use may find the old connection gone)
        assert e.sqlstate.startswith("08")
        seen = reader["k"]
    assert seen == 7
    for s in (reader, writer):
        s.close()


def test_a_commit_not_confirmed_on_disk_is_outcome_unknown(own_server):
    """A contended commit is confirmed by a record of its own that reaches
    the disk after it. When that record fails, the commit stands and its
    outcome is unknown, never reported as rolled back."""
    schema = "w_" + uuid.uuid4().hex[:10]
    uri = own_server.schema_uri(schema)
    own_server.sql(f'CREATE ROLE {schema} LOGIN; GRANT USAGE, CREATE ON SCHEMA "{schema}" TO {schema}')
    s = dc.DualCache(cacheName="book", cachePrefix=uri.replace("postgres@", f"{schema}@") + "/p-")
    s["x"] = 0
    own_server.sql("REVOKE EXECUTE ON FUNCTION pg_logical_emit_message(boolean, text, text) FROM PUBLIC;"
                   " REVOKE EXECUTE ON FUNCTION pg_logical_emit_message(boolean, text, bytea) FROM PUBLIC")
    with pytest.raises(dc.StoreError, match="did not confirm") as info:
        with s.transaction():  # (it takes the lock first: others would wait for it)
            s["x"] = 1
    assert info.value.sqlstate == "08007"
    assert s["x"] == 1
    s.close()


class CutAfterCommit:
    """A TCP relay to the server that, once armed, passes a COMMIT on and
    then drops the connection before the answer comes back."""

    def __init__(self, port):
        self.server_port = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.armed = self.cutting = False
        self.cut = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.server_port))
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, src, dst, to_server):
        try:
            while data := src.recv(65536):
                if to_server and self.armed and b"COMMIT\x00" in data:
                    self.armed, self.cutting = False, True
                elif not to_server and self.cutting:
                    # The server's answer to the COMMIT: never passed on.
                    self.cutting = False
                    self.cut.set()
                    for sock in (src, dst):
                        sock.shutdown(socket.SHUT_RDWR)
                    return
                dst.sendall(data)
        except OSError:
            pass
        finally:
            src.close()
            dst.close()

    def close(self):
        self.listener.close()


def test_connection_lost_after_commit_sent(pg_server):
    uri = pg_server.schema_uri()
    relay = CutAfterCommit(pg_server.port)
    try:
        via = uri.replace(f":{pg_server.port}/", f":{relay.port}/") + "&sslmode=disable"
        s = dc.DualCache(cacheName="u", cachePrefix=via + "/p-")
        s["k"] = [1]
        live = s["k"]
        relay.armed = True
        with pytest.raises(dc.StoreError, match="unknown") as info:
            s["k"] = [2]
        assert relay.cut.is_set() and info.value.sqlstate == "08007"
        # The memory level was dropped: the next read loads what the server has.
        loads = s._stats()["loads"]
        assert s["k"] == [2] and s["k"] is not live and s._stats()["loads"] == loads + 1
        s["k"] = [3]
        with dc.DualCache(cacheName="u", cachePrefix=uri + "/p-") as direct:
            assert direct["k"] == [3]
        s.close()
    finally:
        relay.close()


def test_a_server_that_never_answers_gives_a_store_error():
    silent = socket.create_server(("127.0.0.1", 0))  # accepts, never speaks
    try:
        port = silent.getsockname()[1]
        with pytest.raises(dc.StoreError) as info:
            dc.DualCache(cacheName="x", cachePrefix=f"postgresql://u@127.0.0.1:{port}/db?connect_timeout=2/p-")
        assert info.value.sqlstate == "08001" and "timeout" in str(info.value).lower()
    finally:
        silent.close()


@pytest.mark.parametrize("setting", [
    "keepalives_idle=0", "keepalives_idle=-1", "keepalives_idle=32768", "keepalives_interval=0",
    "keepalives_interval=99999", "keepalives_count=0", "keepalives_count=128", "tcp_user_timeout=-5",
    "tcp_user_timeout=2147483648", "tcp_user_timeout=abc", "keepalives_idle=5x",
])
def test_a_link_setting_the_kernel_would_not_take_is_refused_by_name(setting):
    # Refused before connecting (nothing listens on port 1), naming the setting, never the password.
    uri = f"postgresql://u:sekrit@127.0.0.1:1/db?connect_timeout=2&{setting}/p-"
    for call in (lambda: dc.DualCache(cacheName="x", cachePrefix=uri),
                 lambda: dc.DualCache.exists(cacheName="x", cachePrefix=uri)):
        with pytest.raises(dc.StoreError, match=f"the PostgreSQL URI sets {setting}: it must be a whole number") as info:
            call()
        assert "sekrit" not in str(info.value) and str(info.value).startswith("postgresql://u@127.0.0.1:1/db/p-x: ")


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is needed to make a certificate")
def test_tls_through_libpq_parameters(tmp_path):
    server = PgServer(extra=["-c ssl=on", "-c ssl_cert_file=server.crt", "-c ssl_key_file=server.key"])
    try:
        subprocess.run(["openssl", "req", "-new", "-x509", "-days", "2", "-nodes", "-subj", "/CN=127.0.0.1",
                        "-keyout", os.path.join(server.data, "server.key"),
                        "-out", os.path.join(server.data, "server.crt")], check=True, capture_output=True)
        with open(os.path.join(server.data, "pg_hba.conf"), "w") as hba:
            hba.write("local all all trust\nhostssl all all 127.0.0.1/32 trust\n")
        if os.geteuid() == 0:
            for f in ("server.key", "server.crt", "pg_hba.conf"):
                shutil.chown(os.path.join(server.data, f), "postgres")
        os.chmod(os.path.join(server.data, "server.key"), 0o600)
        server.start()
        with dc.DualCache(cacheName="tls", cachePrefix=server.uri + "?sslmode=require/p-") as s:
            s["k"] = "over TLS"
        with pytest.raises(dc.StoreError) as plain:
            dc.DualCache(cacheName="tls", cachePrefix=server.uri + "?sslmode=disable/p-")
        assert "no encryption" in str(plain.value) or "SSL off" in str(plain.value)
        with dc.DualCache(cacheName="tls", cachePrefix=server.uri + "?sslmode=require/p-") as s:
            assert s["k"] == "over TLS"
    finally:
        server.remove()


def test_a_writer_that_waits_too_long_gives_up_and_stays_usable(pg_server):
    uri = pg_server.schema_uri()
    holder = dc.DualCache(cacheName="l", cachePrefix=uri + "/p-")
    # The URI's own lock_timeout wins over the store's 30 s.
    waiter = dc.DualCache(cacheName="l", cachePrefix=uri + "%20-clock_timeout%3D200/p-")
    with holder.transaction():
        holder["a"] = 1
        with pytest.raises(dc.StoreError) as info:
            waiter["b"] = 2
        assert info.value.sqlstate == "55P03"
        assert len(waiter) == 0  # reads never wait for the lock
    waiter["b"] = 2
    assert dict(waiter) == dict(holder) == {"a": 1, "b": 2}
    holder.close()
    waiter.close()


@pytest.mark.parametrize("options, own", [
    ("-c deadlock_timeout=900", True),  # another setting, whose name ends alike
    ("-c lock%5Ftimeout=200", False),   # percent-encoded in the URI
    ("--lock-timeout=200", False),
    ("-clock_timeout=200", False),
])
def test_the_store_bounds_lock_waits_unless_the_uri_sets_lock_timeout(pg_server, options, own):
    log = os.path.join(pg_server.root, "log")
    start = os.path.getsize(log)
    logged = "%20".join(o.replace("=", "%3D") for o in (*options.split(" "), "-clog_statement=all"))
    dc.DualCache(cacheName="l", cachePrefix=f"{pg_server.schema_uri()}%20{logged}/p-").close()
    with open(log) as f:
        f.seek(start)
        assert ("SET lock_timeout = 30000" in f.read()) == own


def test_sqlite_stores_never_load_libpq(tmp_path, pg_server):
    code = """
        import sys, zelph.dualcache as dc
        def libpq():
            return "libpq.so" in open("/proc/self/maps").read()
        with dc.DualCache(cacheName="n", cachePrefix=sys.argv[1]) as s:
            s["k"] = 1
        print(libpq())
        dc.DualCache(cacheName="n", cachePrefix=sys.argv[2]).close()
        print(libpq())
    """
    from storetools import run_py

    out = run_py(code, str(tmp_path) + "/p-", pg_server.schema_uri() + "/p-").stdout.split()
    assert out == ["False", "True"]


# --- pipelined statements -------------------------------------------------------

STAMP = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
# A position the server refuses: a check constraint the test adds to the
# items table turns down its trade's order id (an item write is never
# superseded by a later one, so it always reaches the server unless its
# level is dropped before).
POISON = om.Position("p", {"poison": om.Trade("poison", 1.0, 1, 0.0, STAMP)})
P_KEYS = st.sampled_from(["a", "b", "c", (2, "x")])


def big_position(n=600):
    """A position whose write is more statements than the store keeps queued."""
    return om.Position("big", {i: om.Trade(i, 1.0, 1, 0.0, STAMP) for i in range(n)})


P_VALUES = st.one_of(st.integers(), st.lists(st.integers(), max_size=3),
                     st.sampled_from([POISON, "big"]).map(lambda v: big_position() if v == "big" else v))
P_OPS = st.one_of(st.tuples(st.just("set"), P_KEYS, P_VALUES), st.tuples(st.just("delete"), P_KEYS),
                  st.tuples(st.just("read"), P_KEYS))
PROGRAMS = st.recursive(st.tuples(st.just("level"), st.booleans(), st.lists(P_OPS, max_size=4)),
                        lambda inner: st.tuples(st.just("level"), st.booleans(),
                                                st.lists(st.one_of(P_OPS, inner), max_size=4)),
                        max_leaves=16)


class Abort(Exception):
    pass


class NestedLevelsVersusModel:
    """Writes queued until an answer is needed, levels kept on this side
    until they reach the server, a write the server refuses: against a stack
    of dicts, with a second connection checking what was committed. A
    refused write inside a transaction fails the whole transaction, whenever
    it surfaces; one dropped with its level before it was sent fails
    nothing."""

    def __init__(self, uri):
        self.prefix = f"{uri}/n{uuid.uuid4().hex[:8]}-"
        self.store = dc.DualCache(cacheName="n", cachePrefix=self.prefix)
        self.other = dc.DualCache(cacheName="n", cachePrefix=self.prefix)
        self.levels = []   # [context manager, the level's view, holds a refused write]
        self.model = {}    # committed
        self.may_fail = self.must_fail = False  # the open transaction

    def close_all(self):
        while self.levels:
            self.close(False)
        self.store.close()
        self.other.close()

    def view(self):
        return self.levels[-1][1] if self.levels else self.model

    def failed(self):
        """A StoreError inside a transaction: only after a refused write."""
        assert self.may_fail, "a store error with no write refused"
        self.must_fail = True

    def open(self):
        cm = self.store.transaction()
        try:
            cm.__enter__()
        except dc.StoreError:
            return self.failed()
        self.levels.append([cm, dict(self.view()), False])

    def close(self, ok):
        cm, content, refused = self.levels.pop()
        outermost = not self.levels
        try:
            cm.__exit__(*((None, None, None) if ok else (Abort, Abort(), None)))
        except dc.StoreError:
            self.failed()
            ok = False
        else:
            if ok and outermost:
                assert not (self.must_fail or refused), "a transaction with a refused write was committed"
        if ok and self.levels:
            self.levels[-1][1] = content
            self.levels[-1][2] |= refused
        elif ok:
            self.model = content
        if outermost:
            self.may_fail = self.must_fail = False

    def run(self, program):
        """Runs a tree of writes and reads in nested levels, each level
        committing or rolling back."""
        _, ok, ops = program
        depth = len(self.levels)
        self.open()
        if len(self.levels) == depth:
            return
        for op in ops:
            if op[0] == "level":
                self.run(op)
            else:
                getattr(self, op[0])(*op[1:])
        self.close(ok)

    def set(self, key, value):
        if not self.levels and value is POISON:
            with pytest.raises(dc.StoreError, match="no_poison"):
                self.store[key] = value
            return
        if value is POISON:
            # Refused at the server: when this write fills the queue (over a
            # long position), at the write itself; else at a later statement.
            self.may_fail = True
        try:
            self.store[key] = value
        except dc.StoreError:
            return self.failed()
        self.view()[key] = value
        if value is POISON:
            self.levels[-1][2] = True

    def delete(self, key):
        if self.may_fail:
            try:
                del self.store[key]
            except KeyError:
                pass
            except dc.StoreError:
                self.failed()
            self.view().pop(key, None)
        elif key in self.view():
            del self.store[key]
            del self.view()[key]
        else:
            with pytest.raises(KeyError):
                del self.store[key]

    def read(self, key):
        # A key not in memory makes the queued writes go to the server first.
        try:
            got = self.store.get(key, "missing")
        except dc.StoreError:
            return self.failed()
        if not self.may_fail:
            assert got == self.view().get(key, "missing")

    def committed_content(self):
        if not self.levels:
            assert dict(self.store.items()) == self.model
            assert list(self.other.keys()) == list(self.store.keys())
            assert dict(self.other.items()) == self.model


@pytest.fixture(scope="module")
def poison_uri(pg_server):
    """A schema whose items table refuses the order id of POISON."""
    uri = pg_server.schema_uri()
    with dc.DualCache(cacheName="setup", cachePrefix=uri + "/s-") as s:
        s["made"] = 1  # the first write makes the schema's tables
    pg_server.sql(f"ALTER TABLE \"{schema_of(uri)}\".dualcache_items ADD CONSTRAINT no_poison"
                  f" CHECK (position(convert_to('poison', 'UTF8') in ikey) = 0)")
    return uri


def level(ok, *ops):
    return ("level", ok, list(ops))


@settings(max_examples=120, deadline=None)
@given(programs=st.lists(PROGRAMS, min_size=1, max_size=3), elsewhere=st.lists(st.tuples(P_KEYS, st.integers())))
# An entry rewritten in a level and again in a level inside it that rolls back.
@example(programs=[level(True, ("set", "a", 1), level(False, ("set", "a", 2)))], elsewhere=[])
@example(programs=[level(True, ("set", "a", 1), level(True, ("set", "a", 2), ("read", "c"), ("set", "a", 3)),
                         level(False, ("set", "a", 4)))], elsewhere=[("c", 1)])
# A refused write dropped with its level before it was sent, and one that was sent.
@example(programs=[level(True, level(False, ("set", "b", POISON)), ("set", "a", 5))], elsewhere=[])
@example(programs=[level(True, level(False, ("set", "b", POISON), ("read", "c")), ("set", "a", 5))],
         elsewhere=[("c", 1)])
# A level whose release fails (the refused write surfaced at a read in it):
# rolling back the transaction forgets its writes too.
@example(programs=[level(False, level(True, ("set", "a", POISON), ("read", "b")))], elsewhere=[("b", 0)])
# Levels that reached the server (a record's tag is looked up there) rolled
# back one inside the other.
@example(programs=[level(True, level(False, ("delete", "a"), level(False, ("set", "a", 0), ("set", "a", POISON))))],
         elsewhere=[])
# A refused write sent early (the long write after it), then a rollback.
@example(programs=[level(False, ("set", "a", POISON), ("set", "a", big_position()))], elsewhere=[])
# A refused write over a long position: the queue fills at that write.
@example(programs=[level(True, ("set", "a", big_position())), level(True, ("set", "a", POISON))], elsewhere=[])
# A level longer than the queue: it reaches the server in the middle.
@example(programs=[level(True, ("set", "a", 1), level(False, ("set", "b", big_position()), ("set", "a", 2)))],
         elsewhere=[])
def test_nested_levels_queued_writes_and_refused_writes(poison_uri, programs, elsewhere):
    m = NestedLevelsVersusModel(poison_uri)
    try:
        # Every key already stored, by this connection and another one.
        for key in ("a", "b", (2, "x")):
            m.set(key, 0)
        for key, value in elsewhere:
            m.other[key] = m.model[key] = value
        for program in programs:
            m.run(program)
            m.committed_content()
    finally:
        m.close_all()


def test_round_trips_of_a_durable_fill_a_batch_and_a_read(pg_server):
    os.environ["QUENTARIS_DATA_DIR"] = pg_server.schema_uri()
    try:
        m = om.OrderMgr("trips")
        stamp = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
        m.add_trade("A", om.Trade(0, 10.0, 1, 0.0, stamp))
        trips = m.positions._stats()["round_trips"]
        for i in range(1, 11):
            m.add_trade("A" if i % 2 else f"new{i}", om.Trade(i, 10.0, 1, 0.0, stamp))
        # One each, once a lock found nobody else wrote (the first fill on
        # "A" reads first and finds that) and kept an id for a new key (the
        # first new key takes the lock, then the writes with COMMIT).
        assert m.positions._stats()["round_trips"] - trips == 2 + 2 + 8
        trips = m.positions._stats()["round_trips"]
        with m.positions.batch():
            for i in range(11, 3011):
                m.add_trade(f"K{i % 40}", om.Trade(i, 10.0, 1, 0.0, stamp))
        # Two, and the ids of the 40 new entries in blocks.
        assert m.positions._stats()["round_trips"] - trips <= 5
        # Two writers taking turns: the key index read again comes with the
        # lock; only the position the other changed costs one more.
        other = om.OrderMgr("trips")
        other.add_trade("K2", om.Trade(3011, 10.0, 1, 0.0, stamp))  # its tags read once
        for i in range(3012, 3032):
            w = (m, other)[i % 2]
            trips = w.positions._stats()["round_trips"]
            w.add_trade("K1", om.Trade(i, 10.0, 1, 0.0, stamp))
            assert w.positions._stats()["round_trips"] - trips <= 3
        other.positions.close()
        # Readers, each read one round trip: of a position not in memory;
        # while another writes (of every key, or from 0 keys on what the
        # change log names, and the position, in the count's round trip;
        # every key once a read found the other's writes); and once the
        # writer stops.
        readers = [om.OrderMgr("trips"), om.OrderMgr("trips")]
        readers[1].positions._log_from(0)
        for r in readers:
            r.positions["K0"]  # (the first read also reads the record shapes)
        for i in range(3032, 3052):
            key = f"K{i % 5}"
            if i < 3046:
                m.add_trade(key, om.Trade(i, 10.0, 1, 0.0, stamp))
            for r in readers:
                trips = r.positions._stats()["round_trips"]
                assert r.positions[key] == m.positions[key]
                first = i == 3032 and r is readers[0]  # (the count, every key, the position)
                assert r.positions._stats()["round_trips"] - trips == (3 if first else 1), i
        for r in readers:
            r.positions.close()
        fresh = run_py("""
            import marlovent.ordermgr as om
            m = om.OrderMgr("trips")
            print(sum(len(p.trades) for p in m.positions.values()))
        """, env={**os.environ}).stdout.split()
        assert fresh == ["3046"]
        m.positions.destroy()
    finally:
        del os.environ["QUENTARIS_DATA_DIR"]
