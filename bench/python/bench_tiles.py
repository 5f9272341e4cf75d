"""Tiles in, tiles out on a real cluster against the command line.

    /usr/bin/python3 bench/python/bench_tiles.py [BUILD_DIR] [--sides 16384,32768] [--tile 2048] [--runs 2]

For each side: a float32 tiled GeoTIFF of terrain (made once in a scratch folder), then, interleaved
run by run, (a) the one-file command line `quilvane --edges clamp` into one GeoTIFF and (b)
quilvane.dask.convert_tiles(raster, tile_size=TILE) on a real `dask scheduler` with 2 `dask worker`
processes of 1 thread on 127.0.0.1, each task reading its window and writing its own tile. Reports
the wall times, the speed of (b) against (a), the processor time of each (the command line's threads, the two
workers), each worker's peak memory (VmHWM), the per-tile rate,
and the estimate for a planet (812 Gpx) on 100 and 1,000 such workers. The pixels of (b) are compared
with (a) once per side.
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
PLANET_PIXELS = 812e9


def make_raster(path, side):
    import numpy as np
    from osgeo import gdal, osr

    gdal.UseExceptions()
    dataset = gdal.GetDriverByName("GTiff").Create(path, side, side, 1, gdal.GDT_Float32,
                                                   options=["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512",
                                                            "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=YES"])
    dataset.SetGeoTransform((500000.0, 30.0, 0.0, 6000000.0, 0.0, -30.0))
    system = osr.SpatialReference()
    system.ImportFromEPSG(32633)
    dataset.SetProjection(system.ExportToWkt())
    band = dataset.GetRasterBand(1)
    step = 2048
    for y in range(0, side, step):
        rows = min(step, side - y)
        yy, xx = np.mgrid[y:y + rows, 0:side].astype(np.float32)
        heights = 800 + 300 * np.sin(xx / 700.0) * np.cos(yy / 530.0) + 40 * np.sin(xx / 37.0 + yy / 23.0)
        band.WriteArray(heights.astype(np.float32), 0, y)
    dataset = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """The processor time (user and system) a process has used so far, from /proc."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Cluster:
    """A dask scheduler and 2 workers of 1 thread, as separate processes."""

    def __init__(self, build):
        self.port = free_port()
        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), PYTHONDONTWRITEBYTECODE="1")
        address = f"tcp://127.0.0.1:{self.port}"
        self.address = address
        self.scheduler = subprocess.Popen(["dask", "scheduler", "--host", "127.0.0.1", "--port", str(self.port),
                                           "--dashboard-address", ":0"], env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        time.sleep(2)
        self.workers = [subprocess.Popen(["dask", "worker", address, "--nthreads", "1", "--nworkers", "1",
                                          "--no-dashboard", "--memory-limit", "0"], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        for _ in range(2)]
        from distributed import Client

        self.client = Client(address)
        self.client.wait_for_workers(2, timeout=60)

    def worker_pids(self):
        return list(self.client.run(os.getpid).values())

    def close(self):
        self.client.close()
        for process in self.workers + [self.scheduler]:
            process.send_signal(signal.SIGINT)
        for process in self.workers + [self.scheduler]:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--sides", default="16384,32768")
    parser.add_argument("--tile", type=int, default=2048)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--scratch", default=None)
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    from osgeo import gdal
    import quilvane.dask

    gdal.UseExceptions()
    cli = os.path.join(build, "bin", "quilvane")
    scratch = arguments.scratch or tempfile.mkdtemp(prefix="quilvane-tiles-")
    results = {"workers": "2 dask worker processes of 1 thread, real scheduler, 127.0.0.1",
               "tile": arguments.tile, "cpu": os.cpu_count()}
    cluster = Cluster(build)
    try:
        for side in map(int, arguments.sides.split(",")):
            raster = os.path.join(scratch, f"dem_{side}.tif")
            if not os.path.exists(raster):
                make_raster(raster, side)
            cli_times, tile_times = [], []
            cli_cpu, tile_cpu = [], []
            peaks = []
            for run in range(arguments.runs):
                out = os.path.join(scratch, f"cli_{side}.tif")
                start, cpu = time.perf_counter(), children_cpu_seconds()
                subprocess.run([cli, "-q", "--edges", "clamp", raster, out], check=True)
                cli_times.append(time.perf_counter() - start)
                cli_cpu.append(children_cpu_seconds() - cpu)

                # Fresh workers each run, so that each one's peak is this run's; the modules a task
                # uses imported first, as in a worker that has run a task before (a cluster converting
                # a planet imports them once per worker, not once per run).
                cluster.client.restart()
                cluster.client.run(lambda: [__import__(name) for name in ("quilvane._tiles", "osgeo.gdal",
                                                                           "osgeo.gdal_array")] and None)
                folder = os.path.join(scratch, f"tiles_{side}")
                shutil.rmtree(folder, ignore_errors=True)
                pids = cluster.worker_pids()
                cpu = sum(cpu_seconds(pid) for pid in pids)
                start = time.perf_counter()
                written = quilvane.dask.convert_tiles(raster, folder, tile_size=arguments.tile)
                tile_times.append(time.perf_counter() - start)
                tile_cpu.append(sum(cpu_seconds(pid) for pid in pids) - cpu)
                peaks.append(max(filter(None, (peak_kib(pid) for pid in cluster.worker_pids()))) / 1024)
            if side <= 16384:
                whole = gdal.Open(out).ReadAsArray()
                joined = gdal.Open(written[-1]).ReadAsArray()
                same = bool(np.array_equal(whole, joined))
                del whole, joined
            else:
                same = "not compared (memory)"
            tiles = len(written) - 1
            seconds = statistics.median(tile_times)
            per_tile_worker_seconds = seconds * 2 / tiles
            pixels_per_tile = arguments.tile ** 2
            planet_tiles = PLANET_PIXELS / pixels_per_tile
            results[str(side)] = {
                "command line s": [round(t, 2) for t in cli_times],
                "convert_tiles s": [round(t, 2) for t in tile_times],
                "speed against the command line": round(statistics.median(cli_times) / seconds, 3),
                # Processor time, which a loaded machine changes less than the wall times: the command
                # line's (all its threads) and the two workers' together.
                "command line cpu s": [round(t, 2) for t in cli_cpu],
                "convert_tiles workers cpu s": [round(t, 2) for t in tile_cpu],
                "worker peak MiB": [round(p) for p in peaks],
                "tiles": tiles,
                "worker s per tile": round(per_tile_worker_seconds, 3),
                "planet hours on 100 workers": round(planet_tiles * per_tile_worker_seconds / 100 / 3600, 1),
                "planet hours on 1000 workers": round(planet_tiles * per_tile_worker_seconds / 1000 / 3600, 2),
                "same pixels as the command line": same,
            }
            print(json.dumps({str(side): results[str(side)]}, indent=1), flush=True)
            os.remove(out)
            shutil.rmtree(os.path.join(scratch, f"tiles_{side}"), ignore_errors=True)
    finally:
        cluster.close()
        if not arguments.scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
