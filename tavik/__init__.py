"""tavik: QPBO graph-cut minimisation of energies over binary variables."""
