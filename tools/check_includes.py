#!/usr/bin/env python3
"""Checks the module graph against the sources, without building.

A folder with a CMakeLists.txt (the top one aside) is a module; it holds the files beneath it
that no deeper module holds, and the files its CMakeLists.txt names under another folder (the
benchmarks' sources, for instance). A module declares the targets its own targets link:
quorvel_library's EXPORTS and DEPS, quorvel_test's DEPS, quorvel_fuzz's libraries and
target_link_libraries. Every `#include "..."` of a project header must then name a header of the
module itself or of a module that defines one of the declared targets (a header generated from
a .proto file belongs to the target that generates it). The build enforces the same through the
include folders; this check names every offending line at once, and also fails on a declared
target that no module defines, on a cycle between modules, and on a module that reaches one
it must stay clear of (FORBIDDEN), through any chain of modules.

Usage: check_includes.py [source tree]   (default: the tree holding this script)
Prints one line per fault and exits 1 when there is any, 0 otherwise.
"""

import os
import re
import sys

SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.cc')
SKIPPED_FOLDERS = {'.git', 'node_modules'}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.MULTILINE)
COMMAND = re.compile(r'\b([A-Za-z_][A-Za-z0-9_]*)\s*\(')
# Keywords of the helpers and of target_link_libraries that are not target names.
KEYWORDS = {'SRCS', 'EXPORTS', 'DEPS', 'PUBLIC', 'PRIVATE', 'INTERFACE'}
# Commands whose arguments name a target's sources.
SOURCE_COMMANDS = {'quorvel_library', 'quorvel_test', 'add_library', 'add_executable',
                   'target_sources'}
# Modules that must not depend on another, directly or through others, and why.
FORBIDDEN = {
    ('platform/otel', 'platform/http'):
        'the telemetry SDK stands below the HTTP layer; HTTP instrumentation lives in '
        'platform/otelhttp',
}


def commands(text):
  """Yields (name, arguments) for each command call of a CMake file."""
  text = re.sub(r'#[^\n]*', '', text)
  for match in COMMAND.finditer(text):
    depth, pos = 1, match.end()
    while depth and pos < len(text):
      depth += {'(': 1, ')': -1}.get(text[pos], 0)
      pos += 1
    yield match.group(1), text[match.end():pos - 1].split()


def keyword_args(args, wanted):
  """The arguments that follow any keyword in `wanted`, up to the next keyword."""
  taken, on = [], False
  for arg in args:
    if arg in KEYWORDS:
      on = arg in wanted
    elif on:
      taken.append(arg)
  return taken


class Module:
  def __init__(self, folder):
    self.folder = folder  # relative to the source tree, '/'-separated
    self.targets = set()  # defined here
    self.declared = set()  # linked by the targets defined here
    self.extra_files = []  # named by the CMakeLists.txt, outside the folder


def read_modules(tree):
  modules = {}
  for folder, subfolders, files in os.walk(tree):
    subfolders[:] = sorted(d for d in subfolders
                           if d not in SKIPPED_FOLDERS and not d.startswith('build'))
    rel = os.path.relpath(folder, tree).replace(os.sep, '/')
    if rel != '.' and 'CMakeLists.txt' in files:
      modules[rel] = Module(rel)
  generated = {}  # header path -> target generating it
  for module in modules.values():
    with open(os.path.join(tree, module.folder, 'CMakeLists.txt')) as f:
      text = f.read()
    for name, args in commands(text):
      if not args:
        continue
      if name in ('quorvel_library', 'add_library', 'add_executable', 'quorvel_embed'):
        module.targets.add(args[0])
        for arg in args[1:]:
          if arg.endswith('.proto'):
            generated[arg[:-len('.proto')] + '.pb.h'] = args[0]
      if name == 'quorvel_test':
        module.targets.add(args[0] + '_test')
      if name == 'quorvel_fuzz':
        module.targets.add(args[0] + '_fuzzer')
        module.declared.update(args[3:])
      if name in ('quorvel_library', 'quorvel_test'):
        module.declared.update(keyword_args(args[1:], {'EXPORTS', 'DEPS'}))
      if name == 'target_link_libraries':
        module.declared.update(a for a in args[1:] if a not in KEYWORDS)
      if name in SOURCE_COMMANDS:
        for arg in args[1:]:
          path = arg.removeprefix('${PROJECT_SOURCE_DIR}/')
          if path != arg and path.endswith(SOURCE_SUFFIXES):
            module.extra_files.append(path)
  # Names with '::' are imported targets (Boost, GoogleTest, system packages); generator
  # expressions and variables are not target names.
  for module in modules.values():
    module.declared = {d for d in module.declared if '::' not in d and not d.startswith(('$', '-'))}
  return modules, generated


def owner_of(path, modules):
  """The module holding a source path, or None."""
  folder = os.path.dirname(path)
  while folder:
    if folder in modules:
      return modules[folder]
    folder = os.path.dirname(folder)
  return None


def find_cycle(graph):
  """A list of nodes forming a cycle of `graph` (node -> set of nodes), or None."""
  state, stack = {}, []

  def visit(node):
    state[node] = 'open'
    stack.append(node)
    for nxt in sorted(graph.get(node, ())):
      if state.get(nxt) == 'open':
        return stack[stack.index(nxt):] + [nxt]
      if nxt not in state:
        found = visit(nxt)
        if found:
          return found
    stack.pop()
    state[node] = 'done'
    return None

  for node in sorted(graph):
    if node not in state:
      found = visit(node)
      if found:
        return found
  return None


def find_path(graph, start, goal):
  """A list of nodes leading from start to goal in `graph`, or None."""
  came_from, queue = {start: None}, [start]
  while queue:
    node = queue.pop(0)
    if node == goal:
      path = []
      while node is not None:
        path.append(node)
        node = came_from[node]
      return path[::-1]
    for nxt in sorted(graph.get(node, ())):
      if nxt not in came_from:
        came_from[nxt] = node
        queue.append(nxt)
  return None


def check(tree):
  modules, generated = read_modules(tree)
  defined_in = {t: m for m in modules.values() for t in m.targets}
  faults = []

  graph = {}
  for module in sorted(modules.values(), key=lambda m: m.folder):
    for dep in sorted(module.declared - set(defined_in)):
      faults.append(f'{module.folder}/CMakeLists.txt: "{dep}" is defined by no module')
    graph[module.folder] = {defined_in[d].folder for d in module.declared
                            if d in defined_in and defined_in[d] is not module}
  for (low, high), why in sorted(FORBIDDEN.items()):
    path = find_path(graph, low, high)
    if path:
      faults.append(f'{low} depends on {high} ({" -> ".join(path)}): {why}')
  cycle = find_cycle(graph)
  if cycle:
    faults.append('modules depend on each other in a cycle: ' + ' -> '.join(cycle))

  files = []  # (path, module)
  for folder, subfolders, names in os.walk(tree):
    subfolders[:] = sorted(d for d in subfolders
                           if d not in SKIPPED_FOLDERS and not d.startswith('build'))
    for name in sorted(names):
      path = os.path.relpath(os.path.join(folder, name), tree).replace(os.sep, '/')
      module = owner_of(path, modules)
      if module and name.endswith(SOURCE_SUFFIXES):
        files.append((path, module))
  for module in modules.values():
    files.extend((path, module) for path in module.extra_files)

  for path, module in files:
    visible = {module.folder} | {defined_in[d].folder for d in module.declared if d in defined_in}
    with open(os.path.join(tree, path), encoding='utf-8', errors='replace') as f:
      text = f.read()
    for match in INCLUDE.finditer(text):
      header = match.group(1)
      line = text.count('\n', 0, match.start()) + 1
      where = f'{path}:{line}: "{header}"'
      if header in generated:
        target = generated[header]
        if target not in module.declared and target not in module.targets:
          faults.append(f'{where} is generated by {target}, which {module.folder} does not declare')
        continue
      if not os.path.isfile(os.path.join(tree, header)):
        sibling = os.path.join(os.path.dirname(path), header)
        if os.path.isfile(os.path.join(tree, sibling)):
          faults.append(f'{where} is named relative to its folder; name it from the tree\'s root')
        else:
          faults.append(f'{where} is no header of this tree')
        continue
      owner = owner_of(header, modules)
      if owner is None:
        faults.append(f'{where} belongs to no module')
      elif owner.folder not in visible:
        faults.append(f'{where} belongs to {owner.folder}, which {module.folder} does not declare')
  return faults


def main():
  tree = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
      os.path.abspath(__file__)))
  faults = check(tree)
  for fault in faults:
    print(fault)
  if faults:
    print(f'{len(faults)} fault(s) in the module graph: declare the module in the folder\'s '
          'CMakeLists.txt, or move the code')
    return 1
  print('includes match the declared modules')
  return 0


if __name__ == '__main__':
  sys.exit(main())
