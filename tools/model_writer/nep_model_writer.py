#!/usr/bin/env python3
"""Writes small, valid NEP model files (nep.txt) with random but tame weights.

Every model variant the reader accepts can be written: nep4, nep4_zbl (fixed
or flexible ZBL), nep4_spin / nep4_spin1 (counted or uncounted spin header),
nep4_charge1..3 and nep4_zbl_charge1..3, nep5 and nep5_zbl. It also writes
version 5 charge models (nep5_charge1..3, nep5_zbl_charge1..3: each type's
block holds w0, b0, w1, the charge w1 and then the type bias), which the
reader refuses as variants outside the engine. The output is a function of
the arguments and the seed only.

Weights are scaled so that the scaled descriptors, the hidden-layer inputs and
the per-atom energies stay of order one (eV): first-layer weights ~ 1/sqrt(d),
output weights ~ 1/sqrt(H), descriptor scale factors that bring radial,
angular and spin descriptors of a condensed structure to order one. The
network is a tanh layer, so the potential is smooth.

Use as a module:
    import nep_model_writer as w
    options = w.ModelOptions(variant="nep4_zbl", types=["Cu", "O"], seed=3)
    text = w.model_text(options)          # whole file as a string
    w.write_model("nep.txt", options)     # or straight to a file
    w.model_sizes(options)                # descriptor_dim, parameter counts, ...

or as a command (see --help).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import random
import struct
import sys
from typing import List, Optional, Sequence

VARIANTS = (
    "nep4", "nep4_zbl", "nep4_spin", "nep4_spin1",
    "nep4_charge1", "nep4_charge2", "nep4_charge3",
    "nep4_zbl_charge1", "nep4_zbl_charge2", "nep4_zbl_charge3",
    "nep5", "nep5_zbl",
    "nep5_charge1", "nep5_charge2", "nep5_charge3",
    "nep5_zbl_charge1", "nep5_zbl_charge2", "nep5_zbl_charge3",
)
SPIN_FORMS = ("counted", "uncounted")

# Universal ZBL screening function: four (coefficient, exponent) pairs.
_UNIVERSAL_SCREENING = (0.18175, 3.1998, 0.50986, 0.94229, 0.28022, 0.4029, 0.02817, 0.20162)
_SPIN_ROWS_PER_CHANNEL = (7, 11, 12, 13, 14)


@dataclasses.dataclass
class ModelOptions:
    variant: str = "nep4"
    types: Sequence[str] = ("H",)
    n_max: Sequence[int] = (4, 4)             # radial, angular
    basis_size: Sequence[int] = (8, 8)        # radial, angular
    l_max: Sequence[int] = (4, 2, 0)          # l_max_3body, then q222, q1111, q112, q123, q233, q134 flags
    neurons: int = 30
    cutoff: Sequence[float] = (5.0, 4.0)      # radial, angular
    max_neighbors: Sequence[int] = (100, 40)  # radial, angular
    zbl: Sequence[float] = (1.0, 2.0)         # inner, outer (ZBL variants)
    flexible_zbl: bool = False                # write "zbl 0 0" and the per-pair table
    spin_form: str = "counted"
    spin_compress: int = 2
    spin_basis_size: int = 3
    spin_l_max: int = 2
    spin_chiral: int = 0
    spin_cutoff: Optional[float] = None       # no spin_cutoff line when None
    spin_types: Optional[Sequence[str]] = None  # spin_type line; all types when None
    spin_env_types: Optional[Sequence[str]] = None  # spin_env_type line; omitted when None
    spin_baseline: bool = True                # write a spin_baseline line
    seed: int = 0

    # Derived properties of the variant.
    @property
    def version(self) -> int:
        return 5 if self.variant.startswith("nep5") else 4

    @property
    def has_zbl(self) -> bool:
        return "_zbl" in self.variant

    @property
    def is_spin(self) -> bool:
        return "_spin" in self.variant

    @property
    def charge_mode(self) -> int:
        return int(self.variant[-1]) if "_charge" in self.variant else 0


def _channel_count(l_max: Sequence[int]) -> int:
    return int(l_max[0]) + sum(1 for flag in l_max[1:] if int(flag) != 0)


def model_sizes(options: ModelOptions) -> dict:
    """The sizes the reader derives from the header of `options`."""
    t = len(options.types)
    h = options.neurons
    nr, na = options.n_max
    br, ba = options.basis_size
    structural_dim = (nr + 1) + (na + 1) * _channel_count(options.l_max)
    spin_dim = 0
    spin_coefficients = 0
    if options.is_spin:
        c = options.spin_compress
        spin_dim = c * _SPIN_ROWS_PER_CHANNEL[options.spin_l_max] + 2
        if options.spin_chiral:
            spin_dim += 2 * c + min(c, 2)
        spin_coefficients = t * t * (options.spin_basis_size + 1) * c
    d = structural_dim + spin_dim
    if options.version == 5:
        ann = t * ((d + 2) * h + 1) + 1
    else:
        ann = t * (d + 2) * h + 1
    if options.charge_mode:
        ann += t * h + 1
    structural = t * t * ((br + 1) * (nr + 1) + (ba + 1) * (na + 1))
    total = ann + structural + spin_coefficients
    flexible = t * (t + 1) // 2 * 10 if (options.has_zbl and options.flexible_zbl) else 0
    return {
        "num_types": t,
        "descriptor_dim": d,
        "structural_descriptor_dim": structural_dim,
        "spin_descriptor_dim": spin_dim,
        "ann_parameter_count": ann,
        "structural_coefficient_count": structural,
        "spin_coefficient_count": spin_coefficients,
        "total_parameter_count": total,
        "q_scaler_count": d,
        "flexible_zbl_count": flexible,
        "body_value_count": total + d + flexible,
    }


def _f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _num(x: float) -> str:
    # Values are rounded to single precision first, so the text reads back
    # exactly as the value the reader stores.
    return "%.9g" % _f32(x)


def _real(x: float) -> str:
    return repr(float(x))


def _spin_lines(options: ModelOptions, rng: random.Random) -> List[str]:
    lines = ["spin_type " + " ".join(options.spin_types if options.spin_types is not None else options.types)]
    if options.spin_env_types is not None:
        lines.append("spin_env_type " + " ".join(options.spin_env_types))
    lines += [
        "spin_l_max %d" % options.spin_l_max,
        "spin_compress %d" % options.spin_compress,
        "spin_basis_size %d" % options.spin_basis_size,
        "spin_chiral %d" % options.spin_chiral,
        "spin_scaler 1",
        "spin_n_max %d %d" % (options.n_max[0], options.n_max[1]),
    ]
    if options.spin_cutoff is not None:
        lines.append("spin_cutoff " + _real(options.spin_cutoff))
    if options.spin_baseline:
        lines.append("spin_baseline " + " ".join(_num(rng.uniform(-0.5, 0.5)) for _ in options.types))
    return lines


def header_lines(options: ModelOptions, rng: Optional[random.Random] = None) -> List[str]:
    if options.variant not in VARIANTS:
        raise ValueError("unknown variant %r (one of %s)" % (options.variant, ", ".join(VARIANTS)))
    if options.spin_form not in SPIN_FORMS:
        raise ValueError("spin_form must be one of %s" % ", ".join(SPIN_FORMS))
    rng = rng or random.Random(options.seed)
    lines = ["%s %d %s" % (options.variant, len(options.types), " ".join(options.types))]
    if options.is_spin:
        spin = _spin_lines(options, rng)
        if options.spin_form == "counted":
            lines.append("spin_mode 1 %d" % len(spin))
        else:
            lines.append("spin_mode 1")
        lines += spin
    if options.has_zbl:
        if options.flexible_zbl:
            lines.append("zbl 0 0")
        else:
            lines.append("zbl %s %s" % (_real(options.zbl[0]), _real(options.zbl[1])))
    lines.append("cutoff %s %s %d %d" % (_real(options.cutoff[0]), _real(options.cutoff[1]),
                                          options.max_neighbors[0], options.max_neighbors[1]))
    lines.append("n_max %d %d" % tuple(options.n_max))
    lines.append("basis_size %d %d" % tuple(options.basis_size))
    lines.append("l_max " + " ".join(str(int(v)) for v in options.l_max))
    lines.append("ANN %d 0" % options.neurons)
    return lines


def _q_scalers(options: ModelOptions, sizes: dict, rng: random.Random) -> List[float]:
    nr, na = options.n_max
    l3 = int(options.l_max[0])
    scalers = [rng.uniform(0.2, 0.6) for _ in range(nr + 1)]
    for channel in range(_channel_count(options.l_max)):
        # Three-body channels grow with the square of the neighbour sums,
        # higher-body channels with higher powers.
        low, high = (0.05, 0.2) if channel < l3 else (0.01, 0.05)
        scalers += [rng.uniform(low, high) for _ in range(na + 1)]
    scalers += [rng.uniform(0.1, 0.4) for _ in range(sizes["spin_descriptor_dim"])]
    return scalers


def body_values(options: ModelOptions, rng: Optional[random.Random] = None) -> List[float]:
    """All body values in file order (network, coefficients, scale factors,
    flexible ZBL table)."""
    rng = rng or random.Random(options.seed)
    sizes = model_sizes(options)
    d, h = sizes["descriptor_dim"], options.neurons
    values: List[float] = []
    w0_scale = 1.0 / math.sqrt(d)
    w1_scale = 1.0 / math.sqrt(h)
    for _ in options.types:
        values += [rng.uniform(-2.0, 2.0) * w0_scale for _ in range(d * h)]  # w0, row per neuron
        values += [rng.uniform(-0.5, 0.5) for _ in range(h)]                 # b0
        values += [rng.uniform(-1.0, 1.0) * w1_scale for _ in range(h)]      # w1
        if options.charge_mode:
            values += [rng.uniform(-1.0, 1.0) * 0.5 * w1_scale for _ in range(h)]  # charge w1
        if options.version == 5:
            values.append(rng.uniform(-0.2, 0.2))                            # type bias
    if options.charge_mode:
        values.append(rng.uniform(1.0, 2.0))                                 # sqrt(epsilon_inf)
    values.append(rng.uniform(-0.2, 0.2))                                    # global output bias
    values += [rng.uniform(-0.5, 0.5) for _ in range(sizes["structural_coefficient_count"])]
    values += [rng.uniform(-0.5, 0.5) for _ in range(sizes["spin_coefficient_count"])]
    values += _q_scalers(options, sizes, rng)
    if sizes["flexible_zbl_count"]:
        t = len(options.types)
        for _ in range(t * (t + 1) // 2):
            values += [1.0, 2.0] + list(_UNIVERSAL_SCREENING)
    return values


def model_text(options: ModelOptions) -> str:
    rng = random.Random(options.seed)
    lines = header_lines(options, rng)
    lines += [_num(v) for v in body_values(options, rng)]
    return "\n".join(lines) + "\n"


def write_model(path: str, options: ModelOptions) -> dict:
    with open(path, "w", newline="\n") as f:
        f.write(model_text(options))
    return model_sizes(options)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="nep_model_writer.py",
        description="Write a small valid NEP model file (nep.txt) with random, tame weights.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="""variants: %s

examples:
  nep_model_writer.py --variant nep4 --types Cu Mo --seed 1 -o nep.txt
  nep_model_writer.py --variant nep4_zbl --types Cu O --zbl 1.0 2.0 -o zbl.txt
  nep_model_writer.py --variant nep4_zbl --flexible-zbl --types Cu O -o flex.txt
  nep_model_writer.py --variant nep4_spin --spin-form uncounted --spin-compress 2 \\
      --spin-basis-size 3 --spin-l-max 2 --spin-chiral 1 --types Fe -o spin.txt
  nep_model_writer.py --variant nep4_zbl_charge2 --types Na Cl --n-max 2 2 \\
      --basis-size 4 4 --l-max 2 --neurons 8 -o charge.txt --summary

With --summary the derived sizes (descriptor_dim, parameter counts, number of
body values) are printed as JSON on standard output.""" % ", ".join(VARIANTS))
    p.add_argument("--variant", default="nep4", choices=VARIANTS)
    p.add_argument("--types", nargs="+", default=["H"], metavar="SYMBOL", help="element symbols, one per type")
    p.add_argument("--n-max", nargs=2, type=int, default=[4, 4], metavar=("RADIAL", "ANGULAR"))
    p.add_argument("--basis-size", nargs=2, type=int, default=[8, 8], metavar=("RADIAL", "ANGULAR"))
    p.add_argument("--l-max", nargs="+", type=int, default=[4, 2, 0], metavar="V",
                   help="l_max_3body, then the flags q222 q1111 q112 q123 q233 q134 (up to 7 values)")
    p.add_argument("--neurons", type=int, default=30, help="hidden-layer width (1..120)")
    p.add_argument("--cutoff", nargs=2, type=float, default=[5.0, 4.0], metavar=("RADIAL", "ANGULAR"))
    p.add_argument("--max-neighbors", nargs=2, type=int, default=[100, 40], metavar=("RADIAL", "ANGULAR"))
    p.add_argument("--zbl", nargs=2, type=float, default=[1.0, 2.0], metavar=("INNER", "OUTER"),
                   help="fixed ZBL cutoffs of ZBL variants")
    p.add_argument("--flexible-zbl", action="store_true", help="write 'zbl 0 0' and the per-pair ZBL table")
    p.add_argument("--spin-form", default="counted", choices=SPIN_FORMS,
                   help="'spin_mode 1 N' followed by N lines, or 'spin_mode 1' followed by spin_ lines")
    p.add_argument("--spin-compress", type=int, default=2)
    p.add_argument("--spin-basis-size", type=int, default=3)
    p.add_argument("--spin-l-max", type=int, default=2, choices=range(5))
    p.add_argument("--spin-chiral", type=int, default=0, choices=(0, 1))
    p.add_argument("--spin-cutoff", type=float, default=None)
    p.add_argument("--spin-types", nargs="*", default=None, metavar="SYMBOL")
    p.add_argument("--spin-env-types", nargs="*", default=None, metavar="SYMBOL")
    p.add_argument("--no-spin-baseline", action="store_true")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("-o", "--output", default="-", help="output file ('-': standard output)")
    p.add_argument("--summary", action="store_true", help="print the derived sizes as JSON")
    return p


def options_from_args(args: argparse.Namespace) -> ModelOptions:
    return ModelOptions(
        variant=args.variant, types=list(args.types), n_max=tuple(args.n_max),
        basis_size=tuple(args.basis_size), l_max=tuple(args.l_max), neurons=args.neurons,
        cutoff=tuple(args.cutoff), max_neighbors=tuple(args.max_neighbors), zbl=tuple(args.zbl),
        flexible_zbl=args.flexible_zbl, spin_form=args.spin_form, spin_compress=args.spin_compress,
        spin_basis_size=args.spin_basis_size, spin_l_max=args.spin_l_max, spin_chiral=args.spin_chiral,
        spin_cutoff=args.spin_cutoff, spin_types=args.spin_types, spin_env_types=args.spin_env_types,
        spin_baseline=not args.no_spin_baseline, seed=args.seed)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    options = options_from_args(args)
    if len(options.l_max) > 7:
        _parser().error("--l-max takes at most 7 values")
    text = model_text(options)
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w", newline="\n") as f:
            f.write(text)
        if args.summary:
            print(json.dumps(model_sizes(options), sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
