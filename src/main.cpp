// tovu-status: asks four questions, then streams the status service's reports to the console.

int main() { return 0; }
