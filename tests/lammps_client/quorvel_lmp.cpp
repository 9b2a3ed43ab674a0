// quorvel_lmp: LAMMPS with `pair_style quorvel` known to it. Takes LAMMPS's
// own command-line arguments (-in script, -var name value, -log file, ...)
// and runs the input script, e.g.
//   mpirun -np 2 quorvel_lmp -in in.nve -var model nep.txt
#include <mpi.h>

#include "input.h"
#include "lammps.h"
#include "pair_quorvel.h"

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  {
    LAMMPS_NS::LAMMPS lmp(argc, argv, MPI_COMM_WORLD);
    LAMMPS_NS::register_pair_quorvel(&lmp);
    lmp.input->file();
  }
  MPI_Finalize();
  return 0;
}
