"""The module itself: definition and import, the engine registry functions,
the runtime report, and the model information dicts."""

import json
import pydoc

import numpy as np
import pytest

import quorvel_gpu
from conftest import run_python

MODEL_METHODS = ["calculate", "calculate_charge", "calculate_with_descriptors", "dipoles", "polarizabilities",
                 "calculate_dftd3", "calculate_with_dftd3", "find_force", "calculate_spin", "descriptors",
                 "descriptors_spin", "cancel", "reset_cancel", "workspace_estimate", "close", "__enter__",
                 "__exit__", "model_info"]


def test_module_contents():
    assert quorvel_gpu.__doc__.startswith("Quorvel: NEP machine-learned interatomic potentials")
    for name in ("cuda_runtime_info", "register_cuda", "backend_count", "backend_info", "load_model", "Model",
                 "BackendInfo"):
        assert hasattr(quorvel_gpu, name)
    for name in MODEL_METHODS:
        doc = getattr(quorvel_gpu.Model, name).__doc__
        # The generated signature first, one overload.
        assert doc.strip().splitlines()[0].startswith(name + "("), name
        assert "Overloaded function" not in doc, name


BATCH_ORDER = "(types, boxes, positions, atom_counts)"
FIND_FORCE_ORDER = "(types, positions, box)"
VIRIAL = ["xx, xy, xz, yx, yy, yz, zx, zy, zz", "W = -dE/d(strain)", "-W / V", "trace(W) / (3 V)"]
# The methods that evaluate say in which order they check; those the engine
# refuses say what they look at first.
CHECK_ORDER = "in the order of the library's C interface"
NOT_EXAMINED = "record is not examined"
PER_ATOM = ["Å", "eV/Å", "(N, 9) eV", "Per-structure totals are the caller's", "Raises", "invalid argument: ",
            "unsupported: ", "runtime error: ", CHECK_ORDER] + VIRIAL
# What the help of each public name must say beyond its signature: units and
# results where the numbers are physical, the argument order where it
# differs between methods, the exceptions it raises.
HELP = {
    "module": (lambda: quorvel_gpu, ["Å", "eV/Å", "virials in eV", BATCH_ORDER, FIND_FORCE_ORDER,
                                     "np.asarray(atoms.cell).T.ravel()", "ValueError for status 1",
                                     "RuntimeError for the others", "TypeError", "several faults"]
               + VIRIAL),
    "Model": (lambda: quorvel_gpu.Model, ["load_model", "with statement"]),
    "calculate": (lambda: quorvel_gpu.Model.calculate, PER_ATOM + [BATCH_ORDER, FIND_FORCE_ORDER,
                                                                   "np.asarray(atoms.cell).T.ravel()", "calculate_charge"]),
    "calculate_charge": (lambda: quorvel_gpu.Model.calculate_charge, PER_ATOM + [BATCH_ORDER, "charges", "bec"]),
    "calculate_spin": (lambda: quorvel_gpu.Model.calculate_spin, PER_ATOM + ["(types, boxes, positions, spins, atom_counts)",
                                                                             "mforces", "spin input requires"]),
    "find_force": (lambda: quorvel_gpu.Model.find_force, ["Å", "eV/Å", "float, eV", "(9,) eV", BATCH_ORDER,
                                                          FIND_FORCE_ORDER, "Raises", "unsupported: ", CHECK_ORDER] + VIRIAL),
    "calculate_with_descriptors": (lambda: quorvel_gpu.Model.calculate_with_descriptors,
                                   ["unsupported: ", "eV/Å", "return", NOT_EXAMINED]),
    "dipoles": (lambda: quorvel_gpu.Model.dipoles, ["computes no dipoles", "unsupported: ", "Å", "(S, 3)",
                                                    NOT_EXAMINED]),
    "polarizabilities": (lambda: quorvel_gpu.Model.polarizabilities, ["computes no polarizabilities", "unsupported: ",
                                                                      "Å", "(S, 6)", NOT_EXAMINED]),
    "calculate_dftd3": (lambda: quorvel_gpu.Model.calculate_dftd3, ["unsupported: ", "eV/Å", "functional",
                                                                    NOT_EXAMINED, "beyond 1e9 Å"]),
    "calculate_with_dftd3": (lambda: quorvel_gpu.Model.calculate_with_dftd3, ["unsupported: ", "eV/Å", NOT_EXAMINED]),
    "descriptors": (lambda: quorvel_gpu.Model.descriptors, ["Å", "(N, D)", "descriptor_dim", "Raises", BATCH_ORDER,
                                                            CHECK_ORDER]),
    "descriptors_spin": (lambda: quorvel_gpu.Model.descriptors_spin, ["Å", "(N, D)", "spins", "Raises",
                                                                      CHECK_ORDER]),
    "cancel": (lambda: quorvel_gpu.Model.cancel, ["cancelled: ", "reset_cancel", "model is closed"]),
    "reset_cancel": (lambda: quorvel_gpu.Model.reset_cancel, ["cancel()", "Returns None"]),
    "workspace_estimate": (lambda: quorvel_gpu.Model.workspace_estimate, ["bytes", "Returns a dict", "invalid argument"]),
    "close": (lambda: quorvel_gpu.Model.close, ["model is closed", "Returns None"]),
    "__enter__": (lambda: quorvel_gpu.Model.__enter__, ["Returns the model"]),
    "__exit__": (lambda: quorvel_gpu.Model.__exit__, ["Closes the model", "Returns None"]),
    "model_info": (lambda: quorvel_gpu.Model.model_info, ["Returns a dict", "cutoff_radial", "Å", "capabilities"]),
    "cuda_runtime_info": (lambda: quorvel_gpu.cuda_runtime_info, ["Returns a dict", "available", "reason"]),
    "register_cuda": (lambda: quorvel_gpu.register_cuda, ["Returns None", "backend unavailable: "]),
    "backend_count": (lambda: quorvel_gpu.backend_count, ["Returns the number"]),
    "backend_info": (lambda: quorvel_gpu.backend_info, ["Returns the BackendInfo", "backend unavailable"]),
    "load_model": (lambda: quorvel_gpu.load_model, ["Returns a Model", "backend unavailable: ", "unsupported: ",
                                                    "runtime error: ", "invalid argument: ", "nep.txt"]),
    "BackendInfo": (lambda: quorvel_gpu.BackendInfo, ["name, version and capability bits"]),
    "BackendInfo.name": (lambda: quorvel_gpu.BackendInfo.name, ["name"]),
    "BackendInfo.version": (lambda: quorvel_gpu.BackendInfo.version, ["version"]),
    "BackendInfo.capabilities": (lambda: quorvel_gpu.BackendInfo.capabilities, ["capability bits"]),
}


def _help_text(obj):
    """The docstring without pybind11's generated signature line."""
    doc = (obj.__doc__ or "").strip()
    name = getattr(obj, "__name__", None)
    if name and doc.startswith(name + "("):
        return doc.partition("\n")[2]
    return doc


def test_every_public_name_has_help_with_units_results_and_exceptions():
    public = {name for name in dir(quorvel_gpu) if not name.startswith("_")}
    model_methods = {name for name in dir(quorvel_gpu.Model) if not name.startswith("_")} | {"__enter__", "__exit__"}
    assert public | model_methods <= set(HELP) | {"module"}, sorted((public | model_methods) - set(HELP))
    for name, (target, required) in HELP.items():
        text = _help_text(target())
        assert len(text.strip()) > 20, name
        missing = [word for word in required if word.lower() not in text.lower()]
        assert not missing, (name, missing)
    # help() shows them (the module's page includes every method's text).
    page = pydoc.render_doc(quorvel_gpu, renderer=pydoc.plaintext)
    for name in ("calculate", "find_force", "load_model"):
        assert _help_text(HELP[name][0]()).strip().splitlines()[0] in page, name


def test_classes_cannot_be_constructed():
    for cls in (quorvel_gpu.Model, quorvel_gpu.BackendInfo):
        with pytest.raises(TypeError):
            cls()


BATCH = ["types", "boxes", "positions", "atom_counts", "pbc"]
DFTD3 = ["types", "boxes", "positions", "atom_counts", "functional", "cutoff", "cutoff_cn", "pbc"]
SPIN = ["types", "boxes", "positions", "spins", "atom_counts", "pbc"]
PARAMETERS = {
    "calculate": BATCH, "calculate_charge": BATCH, "calculate_with_descriptors": BATCH, "dipoles": BATCH,
    "polarizabilities": BATCH, "calculate_dftd3": DFTD3, "calculate_with_dftd3": DFTD3,
    "find_force": ["types", "positions", "box", "pbc"], "calculate_spin": SPIN, "descriptors": BATCH,
    "descriptors_spin": SPIN, "cancel": [], "reset_cancel": [], "workspace_estimate": ["atom_capacity",
    "structure_capacity"], "close": [], "__enter__": [], "__exit__": ["exc_type", "exc_value", "traceback", "/"],
    "model_info": [],
}
FUNCTION_PARAMETERS = {"cuda_runtime_info": [], "register_cuda": [], "backend_count": [],
                       "backend_info": ["index"], "load_model": ["backend", "path"]}


def _signature_parameters(function, name):
    """Parameter names of the generated signature line of `function`'s
    docstring, without self ("/" marks the end of positional-only ones)."""
    line = function.__doc__.strip().splitlines()[0]
    assert line.startswith(name + "("), line
    parameters, depth, current = [], 0, ""
    for character in line[len(name) + 1:]:
        if character in "([{":
            depth += 1
        elif character in ")]}":
            if depth == 0:
                break
            depth -= 1
        if character == "," and depth == 0:
            parameters.append(current)
            current = ""
        else:
            current += character
    parameters.append(current)
    names = [p.split(":")[0].split("=")[0].strip() for p in parameters]
    return [n for n in names if n and n != "self"]


def test_every_function_and_method_names_its_parameters():
    assert sorted(PARAMETERS) == sorted(MODEL_METHODS)
    for name, expected in PARAMETERS.items():
        assert _signature_parameters(getattr(quorvel_gpu.Model, name), name) == expected, name
    for name, expected in FUNCTION_PARAMETERS.items():
        assert _signature_parameters(getattr(quorvel_gpu, name), name) == expected, name


def test_functions_take_their_arguments_by_position_or_keyword(ordinary_path):
    with quorvel_gpu.load_model(backend="cuda", path=ordinary_path) as m:
        assert m.model_info()["model_type"] == "ordinary"
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        m.__exit__(None, None, None)
        with pytest.raises(TypeError):
            m.__exit__(exc_type=None, exc_value=None, traceback=None)
    assert quorvel_gpu.backend_info(index=0).name == quorvel_gpu.backend_info(0).name == "cuda"
    with pytest.raises(TypeError):
        quorvel_gpu.load_model(name="cuda", model_path=ordinary_path)
    for bad in (2**31, 0.5, "0"):
        with pytest.raises(TypeError):
            quorvel_gpu.backend_info(bad)


def test_import_registers_nothing_and_registration_is_idempotent():
    result = run_python(
        "import json, quorvel_gpu as q\n"
        "out = {'count_before': q.backend_count()}\n"
        "try:\n"
        "    q.backend_info(0)\n"
        "except RuntimeError as e:\n"
        "    out['info_before'] = str(e)\n"
        "try:\n"
        "    q.load_model('CUDA', 'x')\n"
        "except RuntimeError as e:\n"
        "    out['wrong_backend'] = str(e)\n"
        "out['count_after_refusal'] = q.backend_count()\n"
        "out['register'] = [q.register_cuda(), q.register_cuda()]\n"
        "out['count'] = q.backend_count()\n"
        "b = q.backend_info(0)\n"
        "out['info'] = [b.name, b.version, b.capabilities]\n"
        "try:\n"
        "    q.backend_info(-1)\n"
        "except RuntimeError as e:\n"
        "    out['negative'] = str(e)\n"
        "print(json.dumps(out))\n")
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out["count_before"] == 0
    assert out["info_before"].startswith("backend unavailable")
    assert out["wrong_backend"] == "backend unavailable: quorvel_gpu only supports backend='cuda'"
    assert out["count_after_refusal"] == 0
    assert out["register"] == [None, None]
    assert out["count"] == 1
    assert out["info"] == ["cuda", "1.0.1", 4]
    assert out["negative"].startswith("backend unavailable")


def test_backend_info_attributes_are_read_only():
    quorvel_gpu.register_cuda()
    info = quorvel_gpu.backend_info(0)
    assert isinstance(info.capabilities, int)
    for name in ("name", "version", "capabilities"):
        with pytest.raises(AttributeError):
            setattr(info, name, 1)


RUNTIME_KEYS = ["driver_version", "runtime_version", "devices", "free_memory_bytes", "available", "reason",
                "detail"]


def test_runtime_report_of_the_devices_of_this_process():
    report = quorvel_gpu.cuda_runtime_info()
    assert list(report) == RUNTIME_KEYS
    assert report["available"] is True and report["reason"] == "available"
    assert report["detail"] == ("CUDA allocation, kernel launch, synchronization, and copyback passed on at least "
                                "one device.")
    assert isinstance(report["driver_version"], int) and isinstance(report["runtime_version"], int)
    assert [d["index"] for d in report["devices"]] == list(range(len(report["devices"])))
    for device in report["devices"]:
        assert list(device) == ["index", "name", "major", "minor", "total_memory_bytes"]
        assert isinstance(device["name"], str) and device["total_memory_bytes"] > 0
    assert 0 < report["free_memory_bytes"]


@pytest.mark.parametrize("count, expected", [
    ("2", {"available": True, "reason": "available", "indices": [0, 1]}),
    ("0", {"available": False, "reason": "runtime_unavailable", "indices": []}),
])
def test_runtime_report_by_device_count(count, expected):
    """Virtual device counts of the CPU device layer (a process of its own)."""
    result = run_python(
        "import json, quorvel_gpu as q\n"
        "r = q.cuda_runtime_info()\n"
        "print(json.dumps({'available': r['available'], 'reason': r['reason'], 'detail': r['detail'],\n"
        "                  'free': r['free_memory_bytes'], 'indices': [d['index'] for d in r['devices']]}))\n",
        QUORVEL_CPU_DEVICE_COUNT=count)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    info = quorvel_gpu.cuda_runtime_info()
    if "CPU device layer" not in "".join(d["name"] for d in info["devices"]):
        pytest.skip("virtual device counts exist on the CPU device layer only")
    for key, value in expected.items():
        assert out[key] == value
    assert (out["free"] is None) == (not expected["available"])
    assert isinstance(out["detail"], str) and out["detail"]


INFO_KEYS = ["cutoff_radial", "cutoff_angular", "cutoff_max", "capabilities", "num_types", "descriptor_dim",
             "model_type", "dipole", "polarizability", "dftd3"]


def test_model_info(model, zbl_path):
    info = model.model_info()
    assert list(info) == INFO_KEYS
    assert (info["cutoff_radial"], info["cutoff_angular"], info["cutoff_max"]) == (5.0, 4.0, 5.0)
    assert info["num_types"] == 2 and info["descriptor_dim"] > 0
    assert info["model_type"] == "ordinary"
    assert info["capabilities"] == 0x1 | 0x2 | 0x4 | 0x40
    assert (info["dipole"], info["polarizability"], info["dftd3"]) == (False, False, False)


def test_workspace_estimate(model):
    estimate = model.workspace_estimate(1000)
    assert list(estimate) == ["model_bytes", "workspace_bytes", "total_bytes", "atom_capacity",
                              "structure_capacity"]
    assert estimate["atom_capacity"] == 1000 and estimate["structure_capacity"] == 1
    assert estimate["total_bytes"] == estimate["model_bytes"] + estimate["workspace_bytes"]
    bigger = model.workspace_estimate(atom_capacity=4000, structure_capacity=8)
    assert bigger["workspace_bytes"] > estimate["workspace_bytes"]
    assert bigger["model_bytes"] == estimate["model_bytes"]
    rule = " is below 1; estimate for at least one atom and one structure"
    for capacities, message in (((0,), "atom capacity 0"), ((10, 0), "structure capacity 0"),
                                ((-1, 1), "atom capacity -1")):
        with pytest.raises(ValueError) as error:
            model.workspace_estimate(*capacities)
        assert str(error.value) == "invalid argument: " + message + rule
    for bad in (10.5, 2**31):
        with pytest.raises(TypeError):
            model.workspace_estimate(bad)


def _other_interpreters():
    import glob
    import os
    import shutil
    candidates = set()
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates.update(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3")))
    for name in ("python3.10", "python3.12", "python3.13"):
        found = shutil.which(name)
        if found:
            candidates.add(found)
    return sorted(candidates)


def test_other_interpreter_versions_are_refused_at_import():
    """The library loaded as an extension by another 3.x interpreter raises
    the mismatch ImportError naming 3.11 and the whole version text."""
    import subprocess
    checked = 0
    for interpreter in _other_interpreters():
        probe = subprocess.run([interpreter, "-c", "import sys; print(sys.version_info[:2] != (3, 11))"],
                               capture_output=True, text=True)
        if probe.returncode != 0 or probe.stdout.strip() != "True":
            continue
        code = ("import importlib.machinery, importlib.util, sys\n"
                f"path = {quorvel_gpu.__file__!r}\n"
                "loader = importlib.machinery.ExtensionFileLoader('quorvel_gpu', path)\n"
                "spec = importlib.util.spec_from_file_location('quorvel_gpu', path, loader=loader)\n"
                "try:\n"
                "    importlib.util.module_from_spec(spec)\n"
                "    print('imported')\n"
                "except ImportError as error:\n"
                "    print(str(error) == 'Python version mismatch: module was compiled for Python 3.11, but the '\n"
                "          'interpreter version is incompatible: ' + sys.version + '.')\n")
        result = subprocess.run([interpreter, "-c", code], capture_output=True, text=True, timeout=60)
        assert result.stdout.strip() == "True", (interpreter, result.stdout, result.stderr)
        checked += 1
    if checked == 0:
        pytest.skip("no other Python 3 interpreter on this machine")


def test_module_and_c_interface_share_one_library():
    """The C interface loaded by its library name and the module are one
    library: an engine registered through one is seen by the other."""
    result = run_python(
        "import ctypes, os, quorvel_gpu as q\n"
        "lib = ctypes.CDLL(os.path.join(os.path.dirname(q.__file__), 'libquorvel.so'))\n"
        "before = q.backend_count()\n"
        "registered = lib.qvl_register_cuda_engine()\n"
        "print(before, registered, q.backend_count(), lib.qvl_backend_count())\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "1", "1", "1"]
