"""A real Dask cluster: a scheduler and two worker processes on 127.0.0.1 convert tiled GeoTIFFs of
4096² and 8192² read lazily in 1024² blocks, write tiled GeoTIFFs, and give the command line's pixels
for the same files, each worker's peak memory a small multiple of its blocks' and not growing with the
raster (the figures are printed and kept in distributed-memory.json)."""

import json
import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

import quilvane.dask

SIDE = 8192
BLOCK = 1024
WORKERS = 2


def start(arguments, log):
    """A process of its own group, so that it and its children are stopped together."""
    return subprocess.Popen([sys.executable, "-m", *arguments], stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True, env=dict(os.environ, GDAL_CACHEMAX="16",
                                                                   DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION="1.0"))


def stop(process):
    if process.poll() is not None:
        return
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def peak_memory(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for process {pid}")


def resident_memory(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for process {pid}")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two one-thread workers (no nanny: the worker is the process started here),
    on ports the system chooses; a client connected to them. Everything is stopped afterwards,
    whatever happened."""
    from distributed import Client

    folder = tmp_path_factory.mktemp("cluster")
    scheduler_file = folder / "scheduler.json"
    processes = []
    log = open(folder / "cluster.log", "w")
    client = None
    try:
        processes.append(start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                "--no-dashboard", "--scheduler-file", str(scheduler_file)], log))
        for _ in range(WORKERS):
            processes.append(start(["distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
                                    "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                    "--memory-limit", "2GiB", "--local-directory", str(folder)], log))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() or not scheduler_file.read_text().strip():
            assert time.monotonic() < deadline, (folder / "cluster.log").read_text()
            assert all(p.poll() is None for p in processes), (folder / "cluster.log").read_text()
            time.sleep(0.2)
        client = Client(scheduler_file=str(scheduler_file), timeout=60)
        client.wait_for_workers(WORKERS, timeout=60)
        yield client, processes[1:]
    finally:
        if client is not None:
            client.close()
        for process in reversed(processes):
            stop(process)
        log.close()


def write_dem(path, side):
    """A side² 16-bit terrain as a tiled GeoTIFF (512² tiles, UTM metres)."""
    import rasterio
    from rasterio.crs import CRS
    from rasterio.transform import from_origin

    profile = dict(driver="GTiff", width=side, height=side, count=1, dtype="uint16", tiled=True,
                   blockxsize=512, blockysize=512, crs=CRS.from_epsg(32633),
                   transform=from_origin(500000, 4600000, 30, 30))
    columns = np.arange(side, dtype=np.float32)
    with rasterio.open(path, "w", **profile) as out:
        for top in range(0, side, BLOCK):
            y = np.arange(top, top + BLOCK, dtype=np.float32)[:, None]
            heights = 30000 + 12000 * np.sin(columns / 301.0) * np.cos(y / 173.0) + 3000 * np.sin((columns + y) / 17.0)
            out.write(heights.astype(np.uint16)[None], window=((top, top + BLOCK), (0, side)))
    return path


def convert_on(client, dem, written):
    """quilvane.dask on the cluster, from the GeoTIFF to a tiled GeoTIFF; returns the seconds."""
    import rioxarray
    from distributed import Lock

    heights = rioxarray.open_rasterio(dem, chunks=(1, BLOCK, BLOCK), lock=False)
    normals = quilvane.dask.normal_map(heights, scale="0.5", axes="opengl")
    assert normals.data.chunks[1:] == ((BLOCK,) * (heights.shape[1] // BLOCK),) * 2
    started = time.perf_counter()
    normals.rio.to_raster(written, tiled=True, blockxsize=512, blockysize=512,
                          lock=Lock("quilvane-normals", client=client))
    return time.perf_counter() - started


def assert_same_pixels(written, expected, side):
    import rasterio

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rasterio.open(written) as ours, rasterio.open(expected) as theirs:
            assert ours.crs.to_epsg() == 32633 and ours.transform.a == 30
            assert (ours.count, ours.height, ours.width) == (theirs.count, side, side) == (3, side, side)
            for top in range(0, side, BLOCK):
                window = ((top, top + BLOCK), (0, side))
                np.testing.assert_array_equal(ours.read(window=window), theirs.read(window=window),
                                              err_msg=f"rows {top} to {top + BLOCK}")


def test_a_cluster_gives_the_command_lines_pixels_in_memory_that_does_not_grow(cluster, cli, tmp_path):
    client, workers = cluster
    # Everything a block needs loaded first, so that what follows is the blocks' own memory.
    client.run(lambda: [__import__(name) for name in ("quilvane.dask", "rasterio", "rioxarray", "pyproj")] and None)
    block_bytes = BLOCK * BLOCK * (2 + 3)  # heights and normals of one block
    figures = {"blocks": f"{BLOCK}x{BLOCK} uint16", "workers": f"{WORKERS} of 1 thread", "runs": []}
    for side in (SIDE // 2, SIDE):
        dem = write_dem(tmp_path / f"dem{side}.tif", side)
        for worker in workers:  # the peak counted afresh (Linux: 5 resets VmHWM)
            with open(f"/proc/{worker.pid}/clear_refs", "w") as clear:
                clear.write("5")
        before = {w.pid: resident_memory(w.pid) for w in workers}
        seconds = convert_on(client, dem, tmp_path / f"normals{side}.tif")
        peaks = {w.pid: peak_memory(w.pid) for w in workers}
        cli("--scale", "0.5", "--axes", "opengl", dem, tmp_path / f"cli{side}.tif")
        assert_same_pixels(tmp_path / f"normals{side}.tif", tmp_path / f"cli{side}.tif", side)
        figures["runs"].append({
            "raster": f"{side}x{side}", "seconds": round(seconds, 2),
            "peak_MiB": [round(peaks[pid] / 2 ** 20, 1) for pid in peaks],
            "peak_above_start_in_blocks": [round((peaks[pid] - before[pid]) / block_bytes, 1) for pid in peaks],
        })
    print("\ndistributed:", json.dumps(figures))
    with open("distributed-memory.json", "w") as record:
        json.dump(figures, record, indent=1)
    small, large = (run["peak_above_start_in_blocks"] for run in figures["runs"])
    # Four times the pixels: a worker that held a share of the raster would
    # grow with it; one that holds a few blocks at a time stays where it was.
    assert max(large) < 24 and max(large) < max(small) + 8, figures
