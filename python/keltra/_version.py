# The release of the keltra project this package belongs to; it follows the
# library's version (project VERSION in the top-level CMakeLists.txt).
__version__ = "1.3.0"
