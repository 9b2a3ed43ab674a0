#!/usr/bin/env python3
"""Molecular dynamics with quorvel_lmp on a MoSiN layer (a training cell of
the published MoSiN model repeated 6 x 6 x 1 times, 1008 atoms).

  md_checks.py nve   --lmp build/quorvel_lmp [--steps 5000] [--entry device]
                     [--repeat 6 6 1] [--timestep 1.0]
      NVE at 300 K, 1 fs steps: checks that the forces do the work the
      potential energy loses, and the total energy's drift and fluctuation
      (bounds below).
  md_checks.py ranks --lmp build/quorvel_lmp [--steps 100] [--entry host]
      The same start on 1 and on 2 MPI ranks: the potential and total
      energies of every step agree to rounding.

Finds the model and training set under QUORVEL_SHARED_DIR (default
../shared beside the checkout). Standard library only.
"""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

FRAME = 115          # orthogonal 5.64 x 4.80 x 20.2 A cell of 28 atoms
CELL_ATOMS = 28
REPEAT = (6, 6, 1)
LAMMPS_ELEMENTS = ("N", "Mo", "Si")  # LAMMPS types 1, 2, 3 (the model has Mo, Si, N)
MASSES = {"N": 14.007, "Mo": 95.95, "Si": 28.085}

# Bounds of the NVE check, per atom. With velocity Verlet the total energy
# oscillates about a conserved shadow energy by O((omega dt)^2 kT): with the
# fastest modes of the layer near 30 THz, omega dt ~ 0.2 at 1 fs, i.e. a few
# 1e-5 eV per atom at 300 K (measured: 5e-5 max - min once the start from
# rest has equipartitioned); 2e-4 eV bounds that spread. Forces in single
# precision carry relative rounding errors near 1e-7 that are not the
# gradient of any energy; their work is a random walk far below 1e-6 eV per
# atom per ps here (measured drift over 4.8 ps: ~1e-7 eV/atom/ps). A drift
# above 5e-6 eV/atom/ps points at inconsistent forces instead (a missing
# ghost contribution, a stale neighbour list, forces of another energy).
SPREAD_BOUND = 2e-4       # eV per atom
DRIFT_BOUND = 5e-6        # eV per atom per ps
# A slope fitted over a shorter window is dominated by the oscillation of
# the energy (periods of tens of fs, amplitude ~2e-5 eV per atom).
MIN_DRIFT_WINDOW = 2.0    # ps
# Forces that are not minus the gradient of the potential energy show in
# the total energy: with forces (1 + s) times the gradient, the motion
# conserves KE + (1 + s) PE, so the total energy moves by -s times the
# potential energy's change. From the relaxed start at 600 K the potential
# energy rises by about 1.5 kT per atom, ~0.04 eV, within the first 10 fs.
# Velocity Verlet's own offset of the total energy grows as dt^2 (measured
# on 112 atoms: 3.2e-4 of the potential energy's change at 0.25 fs, 1.25e-3
# at 0.5 fs). Bound: the largest change of the total energy from its start
# is at most this fraction of the largest change of the potential energy,
# scaled with dt^2 above 0.25 fs; at 0.25 fs it fails forces off by 0.25 %.
WORK_RATIO_BOUND = 2e-3
WORK_RATIO_TIMESTEP = 0.25  # fs
# Two ranks against one: the same forces summed in another order (rows of
# ghost images, reverse communication) differ by rounding, ~1e-7 relative;
# over 100 steps of 1 fs these grow by far less than a factor of ten.
RANKS_BOUND = 1e-6        # eV per atom, potential and total energy


def shared_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.abspath(os.path.join(here, "..", "..", "..", "shared"))
    for candidate in (os.environ.get("QUORVEL_SHARED_DIR"), beside):
        if candidate and os.path.isdir(os.path.join(candidate, "refdata", "MoSiN-train")):
            return os.path.abspath(candidate)
    sys.exit(f"md_checks: refdata/MoSiN-train not found in {beside} (beside the checkout) nor in "
             f"QUORVEL_SHARED_DIR ({os.environ.get('QUORVEL_SHARED_DIR', 'not set')}); set QUORVEL_SHARED_DIR "
             "to the folder that holds models/ and refdata/")


def read_frame(path, index):
    with open(path) as f:
        for k in range(index + 1):
            n = int(f.readline())
            header = f.readline()
            atoms = [f.readline().split() for _ in range(n)]
    lattice = [float(v) for v in re.search(r'Lattice="([^"]*)"', header, re.I).group(1).split()]
    return lattice, [(a[0], float(a[1]), float(a[2]), float(a[3])) for a in atoms]


def write_data(path, shared):
    lattice, atoms = read_frame(os.path.join(shared, "refdata", "MoSiN-train", "train.xyz"), FRAME)
    a, b, c = lattice[0:3], lattice[3:6], lattice[6:9]
    if a[1] or a[2] or b[0] or b[2] or c[0] or c[1]:
        sys.exit("md_checks: frame %d is not an orthogonal cell" % FRAME)
    with open(path, "w") as out:
        out.write("MoSiN cell, frame %d of the MoSiN training set\n\n%d atoms\n%d atom types\n\n"
                  % (FRAME, len(atoms), len(LAMMPS_ELEMENTS)))
        out.write("0 %.17g xlo xhi\n0 %.17g ylo yhi\n0 %.17g zlo zhi\n\nMasses\n\n" % (a[0], b[1], c[2]))
        for t, e in enumerate(LAMMPS_ELEMENTS):
            out.write("%d %g\n" % (t + 1, MASSES[e]))
        out.write("\nAtoms # atomic\n\n")
        for i, (e, x, y, z) in enumerate(atoms):
            out.write("%d %d %.17g %.17g %.17g\n" % (i + 1, LAMMPS_ELEMENTS.index(e) + 1, x, y, z))


MODEL_LINES = """\
units metal
atom_style atomic
atom_modify map array
boundary p p p
newton ${newton}
read_data ${data}
if "${entry} == device" then "pair_style quorvel ${model} device" else "pair_style quorvel ${model}"
pair_coeff * * %s
neighbor 1.0 bin
neigh_modify every 1 delay 0 check yes
""" % " ".join(LAMMPS_ELEMENTS)

# The training cell is a strained snapshot: its atoms are relaxed once, on
# one rank, so that every run starts from the same structure near a minimum.
RELAX_SCRIPT = MODEL_LINES + """\
minimize 0 1e-4 1000 10000
write_data ${relaxed}
"""

MD_SCRIPT = MODEL_LINES + """\
replicate ${nx} ${ny} ${nz}
velocity all create 600.0 4928459 mom yes rot yes dist gaussian loop geom
timestep ${dt}
fix nve all nve
thermo_style custom step temp pe ke etotal press
thermo_modify format float %.15g norm no flush yes
thermo ${every}
run ${steps}
"""


def lammps(args, work, ranks, script_text, name, variables):
    shared = shared_dir()
    script = os.path.join(work, "in." + name)
    with open(script, "w") as f:
        f.write(script_text)
    log = os.path.join(work, "log.%s.%d" % (name, ranks))
    command = [os.path.abspath(args.lmp), "-in", script, "-log", log, "-screen", "none",
               "-var", "model", os.path.join(shared, "refdata", "MoSiN-train", "nep.txt")]
    for key, value in variables.items():
        command += ["-var", key, str(value)]
    if ranks > 1 or args.mpirun_always:
        mpirun = shutil.which("mpirun") or sys.exit("md_checks: mpirun not found")
        extra = ["--allow-run-as-root", "--oversubscribe"] if os.geteuid() == 0 else ["--oversubscribe"]
        command = [mpirun, "-np", str(ranks)] + extra + command
    done = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout[-4000:])
        sys.exit("md_checks: LAMMPS failed (%s)" % " ".join(command))
    return log


def run_lammps(args, work, ranks, steps, every):
    relaxed = os.path.join(work, "relaxed.data")
    if not os.path.exists(relaxed):
        cell = os.path.join(work, "cell.data")
        write_data(cell, shared_dir())
        # The cheaper device entry relaxes (the host entry evaluates the wide ghost shell too).
        lammps(args, work, 1, RELAX_SCRIPT, "relax",
               {"data": cell, "relaxed": relaxed, "newton": "on", "entry": "device"})
    nx, ny, nz = args.repeat
    log = lammps(args, work, ranks, MD_SCRIPT, "md",
                 {"data": relaxed, "steps": steps, "every": every, "newton": args.newton, "entry": args.entry,
                  "nx": nx, "ny": ny, "nz": nz, "dt": args.timestep * 1e-3})
    return thermo_rows(log)


def thermo_rows(log):
    rows, columns = [], None
    with open(log) as f:
        for line in f:
            words = line.split()
            if words[:2] == ["Step", "Temp"]:
                columns, rows = words, []  # only the last run counts
                continue
            if columns and len(words) == len(columns):
                try:
                    rows.append(dict(zip(columns, (float(w) for w in words))))
                except ValueError:
                    columns = None
            elif columns and words[:1] == ["Loop"]:
                columns = None
    return rows


def work_ratio(rows):
    """Largest change of the total energy over largest change of the potential energy, from the start."""
    e0, p0 = rows[0]["TotEng"], rows[0]["PotEng"]
    moved = max(abs(r["PotEng"] - p0) for r in rows)
    return max(abs(r["TotEng"] - e0) for r in rows) / moved if moved > 0 else math.inf


def check_nve(args, work):
    rows = run_lammps(args, work, 1, args.steps, 10)
    atoms = CELL_ATOMS * args.repeat[0] * args.repeat[1] * args.repeat[2]
    if len(rows) < 2 or rows[-1]["Step"] != args.steps:
        print("nve: %d thermo rows of %d steps" % (len(rows), args.steps))
        return False
    ratio = work_ratio(rows)
    ratio_bound = WORK_RATIO_BOUND * max(1.0, args.timestep / WORK_RATIO_TIMESTEP) ** 2
    window = [r for r in rows if r["Step"] >= args.settle]
    t = [r["Step"] * args.timestep * 1e-3 for r in window]  # ps
    e = [r["TotEng"] / atoms for r in window]
    mean_t, mean_e = sum(t) / len(t), sum(e) / len(e)
    slope = sum((a - mean_t) * (b - mean_e) for a, b in zip(t, e)) / sum((a - mean_t) ** 2 for a in t)
    spread = max(e) - min(e)
    temperature = sum(r["Temp"] for r in window) / len(window)
    print("nve: %d atoms, %d steps of %g fs, %s entry; steps %d on: mean temperature %.1f K" %
          (atoms, args.steps, args.timestep, args.entry, args.settle, temperature))
    print("nve: total energy change / potential energy change %.3g (bound %.3g: work of the forces against "
          "the energy)" % (ratio, ratio_bound))
    duration = t[-1] - t[0]
    print("nve: total energy spread %.3g eV/atom (bound %.3g), drift %.3g eV/atom/ps over %.2f ps (bound %.3g%s)" %
          (spread, SPREAD_BOUND, slope, duration, DRIFT_BOUND,
           "" if duration >= MIN_DRIFT_WINDOW else ", not applied below %g ps" % MIN_DRIFT_WINDOW))
    ok = ratio < ratio_bound and spread < SPREAD_BOUND and all(math.isfinite(x) for x in e)
    if duration >= MIN_DRIFT_WINDOW:
        ok = ok and abs(slope) < DRIFT_BOUND
    return ok and 200.0 < temperature < 400.0


def check_ranks(args, work):
    one = run_lammps(args, work, 1, args.steps, 1)
    two = run_lammps(args, work, 2, args.steps, 1)
    if len(one) != args.steps + 1 or len(two) != len(one):
        print("ranks: %d and %d thermo rows" % (len(one), len(two)))
        return False
    atoms = CELL_ATOMS * args.repeat[0] * args.repeat[1] * args.repeat[2]
    worst = {k: max(abs(a[k] - b[k]) for a, b in zip(one, two)) / atoms for k in ("PotEng", "TotEng")}
    print("ranks: %d steps, %s entry, newton %s; largest difference per atom: pe %.3g eV, etotal %.3g eV (bound %.3g)" %
          (args.steps, args.entry, args.newton, worst["PotEng"], worst["TotEng"], RANKS_BOUND))
    return all(v < RANKS_BOUND for v in worst.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=("nve", "ranks"))
    parser.add_argument("--lmp", required=True, help="the quorvel_lmp driver")
    parser.add_argument("--steps", type=int)
    parser.add_argument("--entry", choices=("host", "device"), default="device")
    parser.add_argument("--newton", choices=("on", "off"), default="on")
    parser.add_argument("--repeat", type=int, nargs=3, default=REPEAT, metavar=("NX", "NY", "NZ"),
                        help="copies of the %d-atom cell along x, y, z (default %d %d %d)" % ((CELL_ATOMS,) + REPEAT))
    parser.add_argument("--timestep", type=float, default=1.0, help="fs (default 1)")
    parser.add_argument("--settle", type=int, default=200,
                        help="NVE steps left out of the energy statistics (equipartition from the relaxed start)")
    parser.add_argument("--keep", help="keep the data file, script and logs in this folder")
    parser.add_argument("--mpirun-always", action="store_true", help="start one rank through mpirun too")
    args = parser.parse_args()
    if args.steps is None:
        args.steps = 5000 if args.check == "nve" else 100
    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="quorvel_md_")
    os.makedirs(work, exist_ok=True)
    try:
        ok = check_nve(args, work) if args.check == "nve" else check_ranks(args, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("md_checks %s: %s" % (args.check, "passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
