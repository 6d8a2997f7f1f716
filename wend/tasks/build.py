"""The build command's task: the run task's federated model paths, with the framework's build of
seeds, tests and snapshots in graph order."""

from kiln.task.build import BuildTask
from wend.tasks.run import WendRunTask


class WendBuildTask(WendRunTask, BuildTask):
    """BuildTask with WEND extraction paths.

    MRO: WendBuildTask → WendRunTask → BuildTask → RunTask → ...
    WendRunTask overrides get_runner_type() and get_runner(), the choice and creation of each
    node's runner. BuildTask provides the build-specific run logic (seeds, tests, snapshots in DAG order).
    """
