/*
 * Hands the process arguments to the application and returns its exit code.
 */
#include "app/app.h"

int main(int argc, char** argv) { return cv::app::run(argc, argv); }
