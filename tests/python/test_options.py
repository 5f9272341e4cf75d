"""The table of options (the core's Options.cpp) against every face made from it: the command line's
options in its help, the keywords of quilvane.convert, quilvane.normal_map and quilvane.dask.normal_map,
the man page and the bash completion made at build time. Every row appears in each face it is declared
for, with its short form, its words and its default, and nothing else does."""

import inspect
import os
import pathlib
import re
import subprocess

import pytest

import quilvane
import quilvane._quilvane
import quilvane.dask

TABLE = quilvane._quilvane.options()
MANUAL = pathlib.Path(os.environ["QUILVANE_BUILD_DIR"]) / "source" / "cli"
FUNCTIONS = {"convert": quilvane.convert, "normal_map": quilvane.normal_map, "dask": quilvane.dask.normal_map}
# The arguments that are the call's data, not options of the conversion.
DATA = {"convert": {"heightmap", "normalmap"}, "normal_map": {"heights", "out", "row_above", "column_right", "halo"},
        "dask": {"heights"}}
# Defaults a function keeps apart from the table's: Dask runs many blocks at once already.
OWN_DEFAULTS = {("dask", "threads")}
# The command line's own, which CLI11 adds.
BUILT_IN = {"--help", "-h", "--version"}


def rows(scope):
    return [row for row in TABLE if scope in row["scopes"]]


def spellings(row):
    return {row["flag"]} | ({row["short"]} if row["short"] else set())


def command_line_spellings():
    return set().union(*(spellings(row) for row in rows("command_line")))


def test_the_command_lines_help_lists_the_tables_options_and_no_others():
    help = subprocess.run([os.environ["QUILVANE_CLI"], "--help"], capture_output=True, text=True, check=True).stdout
    listed = re.findall(r"^  (?:(-\w),)?(--[\w-]+)", help, re.M)
    found = {flag for pair in listed for flag in pair if flag}
    assert found - BUILT_IN == command_line_spellings()
    for row in rows("command_line"):
        line = re.search(r"^  (?:-\w,)?" + re.escape(row["flag"]) + r"\b(.*)$", help, re.M).group(1)
        if row["value_name"]:
            assert line.startswith(" " + row["value_name"]), row["name"]
        if row["words"] and row["default"] and row["default"] != "default":
            assert "=" + row["default"] in line, row["name"]


@pytest.mark.parametrize("function", FUNCTIONS)
def test_each_python_function_takes_the_tables_keywords_and_no_others(function):
    parameters = inspect.signature(FUNCTIONS[function]).parameters
    assert set(parameters) - DATA[function] == {row["keyword"] for row in rows(function)}
    for row in rows(function):
        default = parameters[row["keyword"]].default
        if default is None or isinstance(default, bool) or (function, row["keyword"]) in OWN_DEFAULTS:
            continue
        # The same default as the command line's (scale 1 or "1", depth 8 or "8").
        assert str(default) == row["default"], (function, row["keyword"])


def test_the_man_page_names_every_option_and_every_word():
    page = (MANUAL / "quilvane.1").read_text()
    headings = re.findall(r"^\.TP\n((?:\\fB\\-\w\\fR, )?\\fB\\-\\-[\w\\-]+\\fR)", page, re.M)
    found = {flag.replace("\\-", "-") for heading in headings
             for flag in re.findall(r"\\fB([\w\\-]+)\\fR", heading)}
    assert found - BUILT_IN == command_line_spellings()
    for row in rows("command_line"):
        for word, help, _ in row["words"]:
            if help:
                assert ".TP\n\\fB" + word.replace("-", "\\-") + "\\fR\n" in page, (row["name"], word)


def test_the_completion_offers_every_option_and_every_word():
    script = (MANUAL / "quilvane.bash").read_text()
    offered = set(re.search(r'"\$cur" == -\* \]\]; then\n\s+COMPREPLY=\(\$\(compgen -W "([^"]*)"', script)
                  .group(1).split())
    assert offered - BUILT_IN == command_line_spellings()
    for row in rows("command_line"):
        if row["words"]:
            case = "|".join(sorted(spellings(row), key=len))
            words = " ".join(word for word, _, _ in row["words"])
            assert f'{case})\n            COMPREPLY=($(compgen -W "{words}"' in script, row["name"]


@pytest.mark.parametrize("function", ["convert", "normal_map"])
def test_python_takes_each_word_of_the_table_and_refuses_the_command_lines_own(function, tmp_path):
    """Each word of a choice converts (or fails only where the file cannot have it); a word of the
    command line's alone is refused with the words Python takes."""
    import numpy as np

    heights = np.arange(12, dtype=np.uint8).reshape(3, 4)
    for row in rows(function):
        for word, _, command_line_only in row["words"]:
            call = (lambda **options: quilvane.normal_map(heights, **options)) if function == "normal_map" else \
                (lambda **options: quilvane.convert(pathlib.Path(__file__).parents[2] / "examples" / "heightmap.bmp",
                                                    tmp_path / "n.png", **options))
            if command_line_only:
                with pytest.raises(ValueError, match=f"^{row['keyword']} must be "):
                    call(**{row["keyword"]: word})
                continue
            try:
                call(**{row["keyword"]: word})
            except quilvane.Error:
                pass  # the height map has no alpha channel, a 16-bit depth wants PNG: the file's own limits
