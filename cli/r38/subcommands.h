// The r38 subcommands, each run with its own name as argv[0]; main dispatches to them, and the
// tests and fuzz targets run them in-process, as often as they like.
#pragma once

namespace r38::cli {

int run_build(int argc, char** argv);
int run_list(int argc, char** argv);
int run_extract(int argc, char** argv);
int run_export(int argc, char** argv);
int run_import(int argc, char** argv);
int run_scope(int argc, char** argv);
int run_merge(int argc, char** argv);

}  // namespace r38::cli
