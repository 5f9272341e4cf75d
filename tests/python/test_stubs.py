"""The type stubs (.pyi) against the module itself, so that they cannot drift: every function's parameter
names, which are keyword-only and their defaults, for the Python wrappers (inspect.signature) and for the
extension (pybind11's signature line, the first of each docstring); py.typed beside them. mypy's own
check of them is test_stubs_mypy.py."""

import ast
import inspect
import pathlib

import pytest

import quilvane
import quilvane._quilvane
import quilvane.dask

PACKAGE = pathlib.Path(quilvane.__file__).parent


def stub_functions(module):
    """{name: [each definition's (name, kind, default) per parameter]} from the module's .pyi."""
    stub = ast.parse((PACKAGE / (module.__name__.split(".")[-1] + ".pyi")).read_text()) \
        if module is not quilvane else ast.parse((PACKAGE / "__init__.pyi").read_text())
    functions = {}
    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, []).append(parameters_of(node))
    return functions


def parameters_of(function):
    """A def's parameters as (name, kind, default), the default as a value."""
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(arguments.defaults)) + \
        [ast.literal_eval(d) for d in arguments.defaults]
    kinds = [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(positional)
    found = [(a.arg, k, d) for a, k, d in zip(positional, kinds, defaults)]
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        found.append((argument.arg, inspect.Parameter.KEYWORD_ONLY,
                      inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    if arguments.kwarg:
        found.append((arguments.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return found


def runtime_parameters(function):
    """The parameters as (name, kind, default): inspect.signature for Python, the docstring's first
    line for pybind11's functions (name(a: T, *, b: T = default) -> R, a Python def but for its
    annotations)."""
    try:
        signature = inspect.signature(function)
    except ValueError:
        line = function.__doc__.splitlines()[0]
        return parameters_of(ast.parse(f"def {line}: ...").body[0])
    return [(p.name, p.kind, p.default) for p in signature.parameters.values()]


@pytest.mark.parametrize("module", [quilvane, quilvane.dask, quilvane._quilvane], ids=lambda m: m.__name__)
def test_the_stubs_give_each_functions_parameters_and_defaults(module):
    stubs = stub_functions(module)
    functions = {name: value for name, value in vars(module).items()
                 if callable(value) and not isinstance(value, type) and not name.startswith("_")
                 and getattr(value, "__module__", module.__name__) in (module.__name__, "quilvane")}
    if module is not quilvane._quilvane:
        functions = {name: functions[name] for name in module.__all__ if name in functions}
    assert sorted(stubs) == sorted(functions)
    for name, function in functions.items():
        for overload in stubs[name]:
            assert overload == runtime_parameters(function), name


def test_the_wrappers_take_the_extensions_parameters():
    """The extension takes the data as parameters and the options as one dict, which the core's table
    reads: each wrapper has the extension's data parameters, and its options are keyword-only."""
    for name in ("normal_map", "convert"):
        wrapper = runtime_parameters(getattr(quilvane, name))
        extension = runtime_parameters(getattr(quilvane._quilvane, name))
        data = [parameter[0] for parameter in extension if parameter[0] != "options"]
        assert [parameter[0] for parameter in wrapper if parameter[0] in data] == data
        assert all(kind == inspect.Parameter.KEYWORD_ONLY for parameter, kind, _ in wrapper if parameter not in data)


def test_the_stubs_name_every_public_name_and_the_error_classes():
    stub = ast.parse((PACKAGE / "__init__.pyi").read_text())
    imported = {alias.asname or alias.name for node in stub.body if isinstance(node, ast.ImportFrom)
                for alias in node.names}
    assert set(quilvane.__all__) <= imported | set(stub_functions(quilvane))
    extension = ast.parse((PACKAGE / "_quilvane.pyi").read_text())
    classes = {node.name: [ast.unparse(base) for base in node.bases] for node in extension.body
               if isinstance(node, ast.ClassDef)}
    assert classes == {kind.__name__: [base.__name__ for base in kind.__bases__]
                       for kind in (quilvane.Error, quilvane.FileError, quilvane.ConversionError)}
    assert (PACKAGE / "py.typed").is_file()
