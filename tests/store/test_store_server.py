"""What only a store on a PostgreSQL server has: names that stay names, no
password in any message, owner-only tables, TLS, and the faults of a
network: a server that stops and comes back, a connection lost after the
commit was sent, a server that never answers."""

import os
import shutil
import socket
import subprocess
import threading
import urllib.parse

import pytest

import zelph.dualcache as dc
from pg_server import PgServer, bin_dir, free_port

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
    pg_server.sql(f"UPDATE \"{schema_of(uri)}\".dualcache_entries SET value = '\\xfe01' WHERE key = '\\x06016b'")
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
    for op in (lambda: s.__setitem__("b", 2), lambda: s["a"], lambda: len(s)):
        with pytest.raises(dc.StoreError) as info:
            op()
        assert info.value.sqlstate.startswith("08") and "SQLSTATE" in str(info.value)
    own_server.start()
    assert s["a"] == 1 and "b" not in s  # connected again, nothing half-done
    s["b"] = 2
    assert s._stats()["reconnects"] >= 1

    # Lost inside a block: the block's writes are gone, and it says so.
    with pytest.raises(dc.StoreError):
        with s.transaction():
            s["c"] = 3
            own_server.restart()
            s["d"] = 4
    assert dict(s) == {"a": 1, "b": 2}
    with dc.DualCache(cacheName="book", cachePrefix=uri + "/p-") as fresh:
        assert dict(fresh) == {"a": 1, "b": 2}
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
