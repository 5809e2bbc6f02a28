"""The sweep's cluster: a private local one, and checked addresses of a given scheduler."""

import re
import urllib.error
import urllib.request

import pytest

from velmora_sim.sweep import execute
from velmora_sim.sweep.execute import SchedulerError, plain_connection_warning, scheduler_address


@pytest.mark.parametrize("address", ["foo", "tcp://", "tcp://host", "http://host:8786", "tls://host:0",
                                     "tls://host:99999", "tls://:8786", "tcp://host:port"])
def test_a_scheduler_address_that_is_not_one_is_refused(address):
    with pytest.raises(SchedulerError, match="is not a scheduler address; give tls://HOST:PORT"):
        scheduler_address(address)


@pytest.mark.parametrize("address, warned", [
    ("tcp://10.0.0.5:8786", True),
    ("10.0.0.5:8786", True),
    ("tcp://scheduler.example:8786", True),
    ("tcp://127.0.0.1:8786", False),
    ("tcp://localhost:8786", False),
    ("tcp://[::1]:8786", False),
    ("tls://10.0.0.5:8786", False),
])
def test_a_plain_connection_off_the_loopback_is_warned_about(address, warned):
    warning = plain_connection_warning(address)
    assert (warning is not None) == warned
    if warned:
        assert "use tls:// with certificates" in warning


def test_an_unreachable_scheduler_is_one_clear_error(monkeypatch):
    monkeypatch.setattr(execute, "CONNECT_SECONDS", 1)
    expected = re.escape("cannot reach the Dask scheduler at tcp://127.0.0.1:9 within 1 s")
    with pytest.raises(SchedulerError, match=expected), execute.connect("tcp://127.0.0.1:9"):
        pass


def http_status(address, path):
    try:
        with urllib.request.urlopen("http://%s%s" % (address, path), timeout=5) as answer:
            return answer.status
    except urllib.error.HTTPError as exc:
        return exc.code


def http_address(cluster):
    return "127.0.0.1:%d" % cluster.scheduler.http_server.port


@pytest.fixture(scope="module")
def private_cluster():
    with execute._local_cluster(1, dashboard=False) as cluster:
        yield cluster


def test_the_local_cluster_listens_on_the_loopback_over_tls(private_cluster):
    info = private_cluster.scheduler_info
    addresses = [private_cluster.scheduler_address] + list(info["workers"])
    assert addresses and all(a.startswith("tls://127.0.0.1:") for a in addresses)
    assert all(w["host"] == "127.0.0.1" for w in info["workers"].values())


@pytest.mark.parametrize("credentials", ["none", "other"])
def test_no_one_else_can_connect_to_the_local_cluster(private_cluster, credentials):
    from dask.distributed import Client
    from distributed.security import Security
    security = Security.temporary() if credentials == "other" else None
    address = private_cluster.scheduler_address
    with pytest.raises((OSError, TimeoutError, TypeError)), Client(address, security=security, timeout=3) as intruder:
        intruder.submit(print, "ran as the sweeping user").result()


def test_the_local_clusters_own_client_runs_work(private_cluster):
    with execute._client(private_cluster) as client:
        assert client.submit(sum, [1, 2]).result() == 3


def test_without_a_dashboard_the_web_server_answers_only_health_checks(private_cluster):
    address = http_address(private_cluster)
    assert http_status(address, "/health") == 200
    assert http_status(address, "/json/identity.json") == 404
    assert http_status(address, "/info/main/workers.html") == 404


def lost_heartbeat_is_kept():
    """In a worker: whether distributed.worker would still pass on a lost scheduler's heartbeat."""
    import logging
    record = logging.LogRecord("distributed.worker", logging.ERROR, __file__, 0,
                               "Failed to communicate with scheduler during heartbeat.", None, None)
    other = logging.LogRecord("distributed.worker", logging.ERROR, __file__, 0, "Compute Failed", None, None)
    worker_log = logging.getLogger("distributed.worker")
    return bool(worker_log.filter(record)), bool(worker_log.filter(other))


def test_the_local_clusters_workers_keep_quiet_about_the_scheduler_it_closes_first(private_cluster):
    # The cluster stops its scheduler before its workers; their last heartbeat's
    # traceback would otherwise follow the sweep's own last line after Ctrl-C.
    with execute._client(private_cluster) as client:
        answers = client.run(lost_heartbeat_is_kept)
    assert answers and all(kept == (False, True) for kept in answers.values()), answers
