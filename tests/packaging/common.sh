# Shell helpers shared by the packaging and window tests; sourced, not run.

source "$(dirname "${BASH_SOURCE[0]}")/../support/shell.sh"
