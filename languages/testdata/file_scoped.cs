using System.IO;

class Early { }

namespace Shop.Files;

/// <summary>Reads files.</summary>
public class Reader
{
    public string Read(string path) => File.ReadAllText(path);
}

public class Writer { }
