#!/usr/bin/python3
"""The Python module's speed (bench/README.md, "From Python and on Dask").

    /usr/bin/python3 bench/python/bench_python.py [BUILD_DIR] [--side N] [--runs N] [--at-scale]

1. quilvane.normal_map on 4096² uint16 heights with 2 threads against the same block API called
   from C++ (quilvane_block_bench), turn by turn, median of the runs; both must give the same bytes.
2. quilvane.dask.normal_map on a local cluster of 2 worker processes of 1 thread, GeoTIFF to tiled
   GeoTIFF, against the one-file command line on the same raster (side² uint16, tiled GeoTIFF),
   uncompressed and with Deflate level 1 (the command line's default for TIFF); then the same
   cluster with blocks of 4096², 2048², 1024² and 512², whose slope gives the cost of one block.
3. With --at-scale, the worked path of docs/python.md on a raster kept as COG tiles: a VRT over
   the tiles, rioxarray, quilvane.dask, a tiled GeoTIFF, and a COG made from it, step by step.

Needs Debian's python3-numpy, python3-dask, python3-distributed, python3-rioxarray and gdal-bin
(scripts/debian-packages-test.txt) and a build with the module and benchmarks (build/ by default).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]


def terrain(rows, columns, top=0, left=0):
    """Smooth 16-bit heights with some grain, rows `top` to `top + rows` and columns `left` to
    `left + columns` of a larger terrain."""
    x = np.arange(left, left + columns, dtype=np.float32)
    y = np.arange(top, top + rows, dtype=np.float32)[:, None]
    heights = 30000 + 12000 * np.sin(x / 301.0) * np.cos(y / 173.0) + 3000 * np.sin((x + y) / 17.0)
    return heights.astype(np.uint16)


def checksum(normals):
    """The sum of byte × (its index + 1) modulo 2^64, as quilvane_block_bench prints it."""
    flat = normals.reshape(-1).astype(np.uint64)
    return f"{int(np.sum(flat * np.arange(1, flat.size + 1, dtype=np.uint64))):016x}"


def kernel_from_python(build, runs):
    import quilvane

    side = 4096
    heights = terrain(side, side)
    with tempfile.TemporaryDirectory() as folder:
        raw = Path(folder) / "heights.raw"
        heights.tofile(raw)
        cxx, python = [], []
        normals = quilvane.normal_map(heights, threads=2)
        for _ in range(3):  # turn by turn: the machine is shared
            done = subprocess.run([str(build / "bin" / "quilvane_block_bench"), str(raw), str(side), str(side),
                                   "2", str(runs)], capture_output=True, text=True, check=True)
            seconds, cxx_sum = done.stdout.split()
            cxx.append(float(seconds))
            times = []
            for _ in range(runs):
                started = time.perf_counter()
                quilvane.normal_map(heights, threads=2, out=normals)
                times.append(time.perf_counter() - started)
            python.append(statistics.median(times))
    assert cxx_sum == checksum(normals), "Python and C++ gave different bytes"
    cxx_ms, python_ms = statistics.median(cxx) * 1e3, statistics.median(python) * 1e3
    return {
        "heights": "4096x4096 uint16, 8-bit RGB, wrap, 2 threads",
        "C++ block API ms": round(cxx_ms, 2), "C++ Mpixel/s": round(side * side / cxx_ms / 1e3),
        "Python ms": round(python_ms, 2), "Python Mpixel/s": round(side * side / python_ms / 1e3),
        "Python / C++ rate": round(cxx_ms / python_ms, 3),
    }


def write_dem(path, side):
    import rasterio
    from rasterio.crs import CRS
    from rasterio.transform import from_origin

    profile = dict(driver="GTiff", width=side, height=side, count=1, dtype="uint16", tiled=True,
                   blockxsize=512, blockysize=512, crs=CRS.from_epsg(32633),
                   transform=from_origin(500000, 4600000, 30, 30))
    with rasterio.open(path, "w", **profile) as out:
        for top in range(0, side, 1024):
            out.write(terrain(min(1024, side - top), side, top)[None], window=((top, min(top + 1024, side)), (0, side)))


def terrain_block(block_info=None):
    """The block of the terrain that Dask asks for, made on the worker."""
    (top, bottom), (left, right) = block_info[None]["array-location"]
    return terrain(bottom - top, right - left, top, left)


def median_seconds(command, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        command()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def dask_against_cli(build, side, runs):
    import rioxarray
    from distributed import Client, LocalCluster, Lock

    import quilvane.dask

    cli = build / "bin" / "quilvane"
    results = {"raster": f"{side}x{side} uint16 tiled GeoTIFF (512² tiles)",
               "cluster": "2 worker processes of 1 thread"}
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
        folder = Path(folder)
        dem = folder / "dem.tif"
        write_dem(dem, side)
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          local_directory=str(folder)) as cluster, Client(cluster) as client:
            client.run(lambda: [__import__(name) for name in ("quilvane.dask", "rioxarray")] and None)
            lock = Lock("bench-normals", client=client)

            def on_dask(block, **creation):
                heights = rioxarray.open_rasterio(dem, chunks=(1, block, block), lock=False)
                normals = quilvane.dask.normal_map(heights)
                normals.rio.to_raster(folder / "dask.tif", tiled=True, blockxsize=512,
                                                                   blockysize=512, lock=lock, **creation)

            for name, cli_options, creation in (("uncompressed", ["--compression", "0"], {}),
                                                ("Deflate level 1", [], {"compress": "deflate", "zlevel": 1})):
                command = [str(cli), "-q", *cli_options, str(dem), str(folder / "cli.tif")]
                cli_seconds, dask_seconds = [], []
                for _ in range(runs):  # turn by turn
                    cli_seconds.append(median_seconds(lambda: subprocess.run(command, check=True), 1))
                    dask_seconds.append(median_seconds(lambda: on_dask(1024, **creation), 1))
                cli_s, dask_s = statistics.median(cli_seconds), statistics.median(dask_seconds)
                results[name] = {"CLI s": round(cli_s, 3), "Dask s (1024² blocks)": round(dask_s, 3),
                                 "Dask / CLI rate": round(cli_s / dask_s, 3)}

            # Without files: heights made on the workers, the normals summed
            # there. The difference is what quilvane.dask costs on the cluster;
            # less the kernel's own time, what one block costs beyond it.
            import dask.array as da

            def generated(block):
                return da.map_blocks(terrain_block, dtype=np.uint16, chunks=((block,) * (side // block),) * 2)

            heights_only = median_seconds(lambda: generated(1024).sum().compute(), runs)
            with_normals = median_seconds(lambda: quilvane.dask.normal_map(generated(1024)).sum().compute(), runs)
            one_block = terrain(1024, 1024)
            kernel = median_seconds(lambda: quilvane.normal_map(one_block, threads=1), 9)
            count = (side // 1024) ** 2
            results["in memory, 1024² blocks"] = {
                "heights made and summed s": round(heights_only, 3),
                "with quilvane.dask normals s": round(with_normals, 3),
                "kernel per block, 1 thread ms": round(kernel * 1e3, 2),
                "cost per block beyond the kernel, worker ms":
                    round(((with_normals - heights_only) * 2 / count - kernel) * 1e3, 2),
            }

            blocks = {}
            for block in (4096, 2048, 1024, 512):
                count = (side // block) ** 2
                blocks[count] = median_seconds(lambda: on_dask(block), runs)
            counts = np.array(sorted(blocks))
            seconds = np.array([blocks[c] for c in counts])
            slope, intercept = np.polyfit(counts, seconds, 1)
            results["blocks"] = {f"{int(np.sqrt(side * side / c))}² ({c} blocks) s": round(blocks[c], 3) for c in counts}
            cli_s = results["uncompressed"]["CLI s"]
            results["Dask / CLI rate by block"] = {f"{int(np.sqrt(side * side / c))}²": round(cli_s / blocks[c], 3)
                                                   for c in counts}
            results["seconds per block, wall"] = round(float(slope), 5)
            results["seconds per block, worker time (x2 workers)"] = round(float(slope) * 2, 5)
    return results


def at_scale(build, side, tile):
    """The worked path of docs/python.md on side² heights kept as COG tiles of tile²."""
    import rioxarray
    from distributed import Client, LocalCluster, Lock

    import quilvane.dask

    steps = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
        folder = Path(folder)
        tiles = folder / "tiles"
        tiles.mkdir()
        whole = folder / "whole.tif"
        write_dem(whole, side)
        for top in range(0, side, tile):
            for left in range(0, side, tile):
                subprocess.run(["gdal_translate", "-q", "-of", "COG", "-srcwin", str(left), str(top), str(tile),
                                str(tile), str(whole), str(tiles / f"dem_{top}_{left}.tif")], check=True)
        started = time.perf_counter()
        subprocess.run(["gdalbuildvrt", "-q", str(folder / "dem.vrt"), *map(str, sorted(tiles.glob("*.tif")))],
                       check=True)
        steps["gdalbuildvrt s"] = round(time.perf_counter() - started, 3)
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          local_directory=str(folder)) as cluster, Client(cluster):
            started = time.perf_counter()
            heights = rioxarray.open_rasterio(folder / "dem.vrt", chunks=(1, 1024, 1024), lock=False)
            normals = quilvane.dask.normal_map(heights, edges="clamp", axes="opengl")
            normals.rio.to_raster(folder / "normals.tif", tiled=True, blockxsize=512,
                                                               blockysize=512, compress="deflate", zlevel=1,
                                                               lock=Lock("normals"), BIGTIFF="IF_SAFER")
            steps["rioxarray + quilvane.dask + tiled GeoTIFF s"] = round(time.perf_counter() - started, 3)
        started = time.perf_counter()
        subprocess.run(["gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "NUM_THREADS=ALL_CPUS",
                        str(folder / "normals.tif"), str(folder / "normals_cog.tif")], check=True)
        steps["gdal_translate -of COG s"] = round(time.perf_counter() - started, 3)
        subprocess.run([str(build / "bin" / "quilvane"), "-q", "--edges", "clamp", "--axes", "opengl", str(whole),
                        str(folder / "cli.tif")], check=True)
        import rasterio

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with rasterio.open(folder / "normals_cog.tif") as ours, rasterio.open(folder / "cli.tif") as theirs:
                same = all(np.array_equal(ours.read(window=((t, min(t + 1024, side)), (0, side))),
                                          theirs.read(window=((t, min(t + 1024, side)), (0, side))))
                           for t in range(0, side, 1024))
        steps["COG equals the command line's normal map of the whole"] = same
    return {"raster": f"{side}x{side} uint16 as {(side // tile) ** 2} COG tiles of {tile}²", **steps}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--side", type=int, default=8192, help="side of the raster of the Dask runs")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--at-scale", action="store_true", help="also time the worked path of docs/python.md")
    arguments = parser.parse_args()
    build = Path(arguments.build).resolve()
    # The workers Dask starts import the module from the build too.
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(build / "python"), os.environ.get("PYTHONPATH")]))
    sys.path.insert(0, str(build / "python"))

    results = {"normal_map from Python against C++": kernel_from_python(build, arguments.runs)}
    print(json.dumps(results, indent=1), flush=True)
    results["quilvane.dask against the command line"] = dask_against_cli(build, arguments.side, max(3, arguments.runs // 2))
    print(json.dumps(results["quilvane.dask against the command line"], indent=1), flush=True)
    if arguments.at_scale:
        results["at scale"] = at_scale(build, arguments.side, arguments.side // 4)
        print(json.dumps(results["at scale"], indent=1), flush=True)


if __name__ == "__main__":
    main()
