"""Engines on a Ray cluster of several nodes, all on this machine: one actor on each node offering
the resource, and a lost node's items carried on by the nodes that remain."""

from __future__ import annotations

import os
import signal

import pytest

ray = pytest.importorskip("ray")

from ray.cluster_utils import Cluster as RayCluster  # noqa: E402

from conftest import until  # noqa: E402
from test_ray import _profiles_of, _running, _tree, ray_files_beside_the_suite  # noqa: E402

from tamberlind.ray import Cluster  # noqa: E402

pytestmark = pytest.mark.asyncio(loop_scope="module")


@pytest.fixture(scope="module")
def nodes():
    """A head that offers no engine place and two nodes that offer one each."""
    with ray_files_beside_the_suite():
        cluster = RayCluster(initialize_head=True,
                             head_node_args={"num_cpus": 1, "include_dashboard": False})
        try:
            workers = [cluster.add_node(num_cpus=1, resources={"tamberlind": 1})
                       for _ in range(2)]
            cluster.wait_for_nodes()
            ray.init(address=cluster.address, log_to_driver=False, configure_logging=False)
            yield cluster, workers
        finally:
            ray.shutdown()
            cluster.shutdown()


async def test_one_actor_starts_on_each_node_offering_the_resource(nodes):
    _, workers = nodes
    async with await Cluster.start(max_browsers=1) as engines:
        where = {s.node_id for s in engines._slots}  # noqa: SLF001 - where Ray put them
        assert len(engines.actors) == 2 and where == {w.node_id for w in workers}
    with pytest.raises(ValueError, match="offers only 2"):
        await Cluster.start(3)


async def test_a_lost_node_loses_no_item_and_reports_none_twice(nodes):
    cluster, workers = nodes

    async def job(page, n):
        await page.goto(f"data:text/html,<title>{n}</title>")
        return [await page.title(), ray.get_runtime_context().get_node_id()]

    engines = await Cluster.start(max_browsers=1, max_pages_per_browser=2)
    lost_slot = engines._slots[0]  # noqa: SLF001 - where Ray put it
    lost = next(w for w in workers if w.node_id == lost_slot.node_id)
    kept = next(w for w in workers if w is not lost)
    results = []
    lost_tree: set[int] = set()
    async for r in engines.map(job, range(30)):
        results.append(r)
        if len(results) == 4:
            # The machine goes: its Ray processes and the actor's worker at once (a worker left
            # alone would notice its raylet gone only a little later).
            lost_tree = _tree(lost_slot.pid)
            cluster.remove_node(lost, allow_graceful=False)
            os.kill(lost_slot.pid, signal.SIGKILL)

    assert sorted(r.item for r in results) == list(range(30))
    assert all(r.ok and r.value[0] == str(r.item) for r in results)
    assert any(r.attempts == 2 for r in results)
    # The lost node's actor cannot come back (no other node has a place for it): the work goes
    # to the node that remains.
    assert {r.value[1] async for r in engines.map(job, range(8))} == {kept.node_id}

    # The lost actor's browsers exit with it. Its profile stays until an engine process or the
    # cluster's close on that machine sweeps the profiles of processes that have ended.
    await until(lambda: not _running(lost_tree), "the lost actor's processes to exit")
    assert _profiles_of(lost_slot.pid)
    await engines.close()
    assert not _profiles_of(lost_slot.pid)
