"""Loading, closing, cancellation, the per-model call lock with the
interpreter lock released, and status translation."""

import threading
import time

import numpy as np
import pytest

import quorvel_gpu
from conftest import Batch, random_structure, sheared_box

MODEL_METHODS_WITH_ARGS = [
    ("calculate", "batch"), ("calculate_charge", "batch"), ("calculate_with_descriptors", "batch"),
    ("dipoles", "batch"), ("polarizabilities", "batch"), ("descriptors", "batch"),
    ("calculate_spin", "spin"), ("descriptors_spin", "spin"), ("find_force", "single"),
    ("calculate_dftd3", "dftd3"), ("calculate_with_dftd3", "dftd3"),
    ("cancel", "none"), ("reset_cancel", "none"), ("model_info", "none"), ("workspace_estimate", "estimate"),
]


def _call(m, method, kind, batch):
    args = {
        "batch": batch.args(),
        "spin": (batch.types, batch.boxes, batch.positions, np.zeros_like(batch.positions), batch.atom_counts),
        "single": (batch.types[:12], batch.positions[:12], batch.boxes[0]),
        "dftd3": batch.args() + ("pbe", 10.0, 5.0),
        "none": (),
        "estimate": (100,),
    }[kind]
    return getattr(m, method)(*args)


# A closed model passes no handle: status 1, as the C interface answers a null
# handle.
CLOSED = "invalid argument: model is closed"


def test_every_method_of_a_closed_model_raises(ordinary_path, batch):
    m = quorvel_gpu.load_model("cuda", ordinary_path)
    m.close()
    m.close()
    m.__exit__(None, None, None)
    for method, kind in MODEL_METHODS_WITH_ARGS:
        with pytest.raises(ValueError) as error:
            _call(m, method, kind, batch)
        assert str(error.value) == CLOSED, method
    assert m.__enter__() is m
    # Bad arguments are refused by the binding before the closed check.
    with pytest.raises(TypeError):
        m.calculate(1)


def test_with_block_binds_the_loaded_object_and_closes_it(ordinary_path, batch):
    m = quorvel_gpu.load_model("cuda", ordinary_path)
    with m as bound:
        assert bound is m
        bound.calculate(*batch.args())
    with pytest.raises(ValueError, match=f"^{CLOSED}$"):
        m.model_info()

    class Marker(Exception):
        pass

    with pytest.raises(Marker):
        with quorvel_gpu.load_model("cuda", ordinary_path) as inner:
            raise Marker()
    with pytest.raises(ValueError, match=f"^{CLOSED}$"):
        inner.calculate(*batch.args())


@pytest.mark.parametrize("backend", ["CUDA", "cuda ", "", "cpu"])
def test_only_the_cuda_backend_is_accepted(ordinary_path, backend):
    # The C interface answers an engine name it does not know with status 3.
    with pytest.raises(RuntimeError) as error:
        quorvel_gpu.load_model(backend, ordinary_path)
    assert str(error.value) == "backend unavailable: quorvel_gpu only supports backend='cuda'"


def unknown_variant(shown, line, path):
    return ("the model file's first line begins with " + shown + ", which is not a NEP variant this engine reads; "
            "the CUDA engine reads the NEP4/NEP5 variants nep4, nep4_zbl, nep4_spin, nep4_spin1, nep4_charge1, "
            "nep4_charge2, nep4_charge3, nep4_zbl_charge1, nep4_zbl_charge2, nep4_zbl_charge3, nep5, nep5_zbl "
            "(NEP3 and older are not supported); a NEP model's first line holds the variant, the number of types "
            f"and one element symbol per type, such as 'nep4 2 Pb Te'; the first line of '{path}' is {line}")


def test_load_failures(tmp_path, model_dir):
    with pytest.raises(ValueError) as error:
        quorvel_gpu.load_model("cuda", "")
    assert str(error.value) == "invalid argument: model path is empty"
    missing = tmp_path / "missing.txt"
    with pytest.raises(RuntimeError) as error:
        quorvel_gpu.load_model("cuda", str(missing))
    assert str(error.value) == f"runtime error: failed to open model file '{missing}': No such file or directory"
    with pytest.raises(RuntimeError) as error:
        quorvel_gpu.load_model("cuda", str(tmp_path))
    assert str(error.value) == f"runtime error: failed to open model file '{tmp_path}': Is a directory"
    garbage = tmp_path / "garbage.txt"
    garbage.write_text("this is not a model\n")
    with pytest.raises(RuntimeError) as error:
        quorvel_gpu.load_model("cuda", str(garbage))
    assert str(error.value) == "unsupported: " + unknown_variant("'this'", "'this is not a model'", garbage)
    # Variants no stage runs are refused with the reader's message.
    text = (model_dir / "nep4.txt").read_text()
    first_line = text.splitlines()[0].strip()
    for header, message in (("nep4_dipole", "the CUDA engine does not evaluate dipole or polarizability models"),
                            ("nep3", unknown_variant("'nep3'", "'" + first_line.replace("nep4 ", "nep3 ", 1) + "'",
                                                     tmp_path / "nep3.txt"))):
        variant = tmp_path / f"{header}.txt"
        variant.write_text(text.replace("nep4 ", header + " ", 1))
        with pytest.raises(RuntimeError) as error:
            quorvel_gpu.load_model("cuda", str(variant))
        assert str(error.value) == "unsupported: " + message
    # bytes are accepted for texts
    m = quorvel_gpu.load_model(b"cuda", str(model_dir / "nep4.txt").encode())
    m.close()


# The C interface's text names qvl_cancel_model and qvl_reset_cancel; Python
# callers read the methods they call.
CANCEL_PENDING = ("model has a pending cancel request (model.cancel()); call model.reset_cancel() before "
                  "evaluating again")


# Every method whose entry evaluates, on a model it serves.
CANCELLABLE = [("ordinary_path", "calculate"), ("ordinary_path", "find_force"), ("ordinary_path", "descriptors"),
               ("charge_path", "calculate_charge"), ("spin_path", "calculate_spin"),
               ("spin_path", "descriptors_spin")]


@pytest.mark.parametrize("path_fixture, method", CANCELLABLE)
def test_cancel_is_sticky_until_reset(request, batch, path_fixture, method):
    types = np.zeros_like(batch.types)  # one type serves every model
    with_spins = (types, batch.boxes, batch.positions, np.ones_like(batch.positions), batch.atom_counts)
    args = {"find_force": (types[:12], batch.positions[:12], batch.boxes[0]), "calculate_spin": with_spins,
            "descriptors_spin": with_spins}.get(method, (types, batch.boxes, batch.positions, batch.atom_counts))
    with quorvel_gpu.load_model("cuda", request.getfixturevalue(path_fixture)) as m:
        m.cancel()
        for _ in range(2):
            with pytest.raises(RuntimeError) as error:
                getattr(m, method)(*args)
            assert str(error.value) == "cancelled: " + CANCEL_PENDING
        m.reset_cancel()
        getattr(m, method)(*args)


@pytest.fixture(scope="module")
def large_batch():
    """Enough work for a calculation to take a noticeable time: perturbed
    simple cubic crystals of 1728 atoms."""
    rng = np.random.default_rng(99)
    cells, spacing = 12, 2.3
    grid = np.stack(np.meshgrid(*[np.arange(cells)] * 3, indexing="ij"), axis=-1).reshape(-1, 3) * spacing
    box = np.eye(3) * cells * spacing
    structures = []
    for _ in range(3):
        positions = grid + rng.uniform(-0.2, 0.2, grid.shape)
        structures.append((rng.integers(0, 2, len(grid)).astype(np.int32), positions, box))
    return Batch(structures)


def _run_in_thread(function):
    outcome = {}

    def target():
        try:
            outcome["result"] = function()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    return thread, outcome


def _duration(model, batch):
    """Time of one calculation once the model's workspace exists."""
    model.calculate(*batch.args())
    start = time.perf_counter()
    model.calculate(*batch.args())
    return time.perf_counter() - start


def test_cancel_from_another_thread_stops_a_running_calculation(model, large_batch):
    duration = _duration(model, large_batch)
    thread, outcome = _run_in_thread(lambda: model.calculate(*large_batch.args()))
    time.sleep(duration / 10)
    model.cancel()  # takes no call mutex: reaches the running computation
    thread.join()
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    assert str(outcome["error"]) == "cancelled: " + CANCEL_PENDING
    model.reset_cancel()
    assert model.calculate(*large_batch.args())[0].shape == (len(large_batch.types),)


def test_interpreter_lock_is_released_while_computing(model, large_batch):
    """Other Python threads run, and the information methods answer, while a
    calculation is in progress on the same model."""
    duration = _duration(model, large_batch)
    thread, outcome = _run_in_thread(lambda: model.calculate(*large_batch.args()))
    answers = 0
    while thread.is_alive():
        model.model_info()
        model.workspace_estimate(10)
        answers += 1
    thread.join()
    assert "result" in outcome, outcome
    # Many answers fit into one calculation when it does not hold the
    # interpreter lock; with the lock held there would be one or two.
    assert answers > 10, (answers, duration)


def test_calls_on_one_model_from_two_threads_both_complete(model, large_batch):
    expected = model.calculate(*large_batch.args())
    threads = [_run_in_thread(lambda: model.calculate(*large_batch.args())) for _ in range(3)]
    for thread, outcome in threads:
        thread.join()
        assert "result" in outcome, outcome
        np.testing.assert_allclose(outcome["result"][1], expected[1], rtol=1e-6, atol=1e-6)


def test_close_during_a_calculation_lets_it_finish(ordinary_path, large_batch):
    m = quorvel_gpu.load_model("cuda", ordinary_path)
    duration = _duration(m, large_batch)
    thread, outcome = _run_in_thread(lambda: m.calculate(*large_batch.args()))
    time.sleep(duration / 10)
    m.close()
    thread.join()
    assert "result" in outcome, outcome
    assert np.all(np.isfinite(outcome["result"][1]))
    with pytest.raises(ValueError, match=f"^{CLOSED}$"):
        m.calculate(*large_batch.args())


def test_models_are_independent(ordinary_path, zbl_path, batch):
    with quorvel_gpu.load_model("cuda", ordinary_path) as a, quorvel_gpu.load_model("cuda", zbl_path) as b:
        a.cancel()
        assert b.calculate(*batch.args())[0].shape == (len(batch.types),)
        b.close()
        with pytest.raises(RuntimeError, match="^cancelled: model has a pending cancel request"):
            a.calculate(*batch.args())
