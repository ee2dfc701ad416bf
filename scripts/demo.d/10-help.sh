# The command list, then one command's usage.
run
run -sign -help
