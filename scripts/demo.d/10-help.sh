# The command list, one command's usage (in English and in Russian), and a bad command line.
run
run -sign -help
LANG=ru_RU.UTF-8 run -hash -help
run -sign -nosuchkey
