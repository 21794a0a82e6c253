"""tarnex-verify: a workload, a nemesis and a checker for a tarnex cluster
started on loopback addresses. See tools/verify/README.md."""
